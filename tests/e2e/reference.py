#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An independent statement of what one run makes of its downloaded lists.

Given the bodies that a run fetched (simple lists and hosts lists, each in table order), writes
the response policy zone the run must produce and prints the counts its log must report. It
states the documented rules with regular expressions, written apart from the C++ code, so that
the end-to-end tests compare the program against the rules rather than against itself.
"""

import argparse
import re
import sys

# Lines that start with optional ASCII blanks and then "#" or "//".
COMMENT = re.compile(rb"^[\t\n\f\r ]*(#|//)")

# Field separators: ASCII white space and the Unicode white-space characters, in UTF-8. Every
# encoding begins with a lead byte, so matching them on the bytes splits exactly where decoding
# would; invalid bytes and U+FEFF stay inside their field.
FIELD_SEPARATOR = re.compile(
    rb"(?:[\t\n\x0b\x0c\r ]|\xc2\x85|\xc2\xa0|\xe1\x9a\x80|\xe2\x80[\x80-\x8a]|\xe2\x80\xa8"
    rb"|\xe2\x80\xa9|\xe2\x80\xaf|\xe2\x81\x9f|\xe3\x80\x80)+"
)

NAME = re.compile(
    rb"([a-zA-Z0-9_][a-zA-Z0-9_-]{0,62})(\.[a-zA-Z0-9_][a-zA-Z0-9_-]{0,62})*_?"
)
# Names ending in these labels are response policy triggers, not domains.
POLICY_TRIGGER = re.compile(rb"(^|\.)(rpz-client-ip|rpz-ip|rpz-nsip|rpz-nsdname)$", re.IGNORECASE)
IPV4 = re.compile(rb"(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})")

# The hosts of the thirteen lists: neither they nor any name below them is ever blocked.
SOURCE_HOST = re.compile(
    rb"(^|\.)(raw\.githubusercontent\.com|v\.firebog\.net|s3\.amazonaws\.com|phishing\.army"
    rb"|winhelp2002\.mvps\.org|adaway\.org|someonewhocares\.org)$",
    re.IGNORECASE,
)

ALLOWED_HOSTS = [
    re.compile(p)
    for p in [
        rb"localhost",
        rb"localhost.localdomain",
        rb"local",
        rb"broadcasthost",
        rb"localhost",
        rb"ip6-localhost",
        rb"ip6-loopback",
        rb"localhost",
        rb"ip6-localnet",
        rb"ip6-mcastprefix",
        rb"ip6-allnodes",
        rb"ip6-allrouters",
        rb"ip6-allhosts",
        rb"(^|\.)msftncsi\.com",
        rb"(^|\.)msftconnecttest\.com",
        rb"(^|\.)captive\.apple\.com",
        rb"(^|\.)connectivitycheck\.gstatic\.com",
        rb"(^|\.)digicert\.com",
        rb"(^|\.)lencr\.org",
        rb"(^|\.)letsencrypt\.org",
        rb"(^|\.)ocsp\.apple\.com",
        rb"(^|\.)ocsp\.pki\.goog",
        rb"(^|\.)windowsupdate\.com",
        rb"(^|\.)clients.\.google\.com",
        rb"(^|\.)android\.clients\.google\.com",
        rb"(^|\.)time\.windows\.com",
        rb"(^|\.)debian\.org",
        rb"(^|\.)mzstatic\.com",
        rb"(^|\.)icloud\.com",
        rb"(^|\.)s\.youtube\.com",
        rb"(^|\.)ntp\.org",
        rb"(^|\.)ubuntu\.com",
    ]
]

LONGEST_NAME = 200


def is_valid_domain_name(text):
    if not text or len(text) - text.count(b".") > 255:
        return False
    ipv4 = IPV4.fullmatch(text)
    if ipv4 and all(int(number) <= 255 for number in ipv4.groups()):
        return False
    if not NAME.fullmatch(text) or POLICY_TRIGGER.search(text):
        return False
    # No label longer than 63 characters, a final "_" counting as part of the last label.
    return all(len(label) <= 63 for label in text.split(b"."))


def lines(text):
    parts = text.split(b"\n")
    if parts[-1] == b"":
        parts.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in parts]


def parse(text, field):
    names = []
    for line in lines(text):
        if COMMENT.match(line):
            continue
        fields = [f for f in FIELD_SEPARATOR.split(line) if f]
        if len(fields) > field and is_valid_domain_name(fields[field]):
            names.append(fields[field])
    return names


def join_bodies(paths):
    text = b""
    for path in paths:
        with open(path, "rb") as f:
            body = f.read()
        text += body
        if not body.endswith(b"\n"):
            text += b"\n"
    return text


def code_points(name):
    return len(name.decode("utf-8", errors="replace"))


def clean(names):
    unique = list(dict.fromkeys(names))
    short = [n for n in unique if code_points(n) <= LONGEST_NAME]
    kept = [
        n
        for n in short
        if not any(p.search(n) for p in ALLOWED_HOSTS) and not SOURCE_HOST.search(n)
    ]
    counts = {
        "duplicates": len(names) - len(unique),
        "too-long": len(unique) - len(short),
        "allowed": len(short) - len(kept),
        "total": len(kept),
    }
    return sorted(kept), counts


def zone_text(args, names):
    head = (
        f"$TTL {args.ttl}\n@\tIN\tSOA\t{args.domain}.\t{args.email}.\t(\n"
        f"\t\t\t{args.timestamp}\t; Serial\n\t\t\t{args.refresh}\t\t; Refresh\n"
        f"\t\t\t{args.retry}\t\t; Retry\n\t\t\t{args.expire}\t\t; Expire\n"
        f"\t\t\t{args.minimum}\t\t; Minimum\n)\n\n;\n;\tName Servers\n;"
    ).encode()
    text = head
    for server in args.ns:
        text += b"\n\t\t\tIN\tNS\t" + server.encode() + b"."
    text += b"\n\n;\n;\tAddresses\n;"
    target = b"\t\tIN\tCNAME\tblocked." + args.domain.encode() + b"."
    for name in names:
        text += b"\n" + name + target
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simple", nargs="*", default=[], help="fetched simple lists, in order")
    parser.add_argument("--complex", nargs="*", default=[], help="fetched hosts lists, in order")
    parser.add_argument("--zone", required=True, help="where to write the expected zone")
    parser.add_argument("--domain", required=True)
    parser.add_argument("--email", required=True, help="as written in the zone (no @)")
    parser.add_argument("--timestamp", required=True)
    parser.add_argument("--ns", nargs="+", required=True)
    parser.add_argument("--ttl", default="1h")
    parser.add_argument("--refresh", default="1h")
    parser.add_argument("--retry", default="30m")
    parser.add_argument("--expire", default="1w")
    parser.add_argument("--minimum", default="1h")
    args = parser.parse_args()

    detected = parse(join_bodies(args.simple), 0) + parse(join_bodies(args.complex), 1)
    names, counts = clean(detected)
    with open(args.zone, "wb") as f:
        f.write(zone_text(args, names))
    print(f"detected {len(detected)}")
    for key, value in counts.items():
        print(f"{key} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
