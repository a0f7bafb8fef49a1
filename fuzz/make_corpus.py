#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the starting corpus of every fuzz target in OUT/<target>/.

Small hand-made inputs come from fuzz/corpus/ and fuzz/regressions/ in the repository; larger
ones are cut at run time from the real blocklist samples beside the project (SHARED/fixtures/real)
and from the hand-written lists of the end-to-end tests, so that no large copy is kept here.
"""

import gzip
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGETS = [
    "list_parsers", "domain_name", "clean", "flags", "header_name", "gzip_inflater", "list_copies"
]


def write(out, target, data):
    directory = os.path.join(out, target)
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def copy_tree(source, out, target):
    if not os.path.isdir(source):
        return
    for entry in sorted(os.listdir(source)):
        path = os.path.join(source, entry)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                write(out, target, f.read())


def slices(lines, count, width):
    """`count` runs of `width` lines, spread evenly over `lines` (the first run at the top)."""
    if not lines:
        return []
    step = max(1, len(lines) // count)
    return [lines[start:start + width] for start in range(0, len(lines), step)][:count]


def list_texts(shared):
    texts = []
    real = os.path.join(shared, "fixtures", "real")
    if os.path.isdir(real):
        for entry in sorted(os.listdir(real)):
            with open(os.path.join(real, entry), "rb") as f:
                texts.append(f.read())
    hand = os.path.join(ROOT, "tests", "e2e", "hand")
    for directory, _, files in sorted(os.walk(hand)):
        for entry in sorted(files):
            if entry.startswith(".") or entry.endswith(".conf"):
                continue
            with open(os.path.join(directory, entry), "rb") as f:
                data = f.read()
            if 0 < len(data) <= 8192:
                texts.append(data)
            elif data:
                texts.append(data[:4096])
    return texts


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_corpus.py OUT SHARED")
    out, shared = sys.argv[1], sys.argv[2]
    for target in TARGETS:
        os.makedirs(os.path.join(out, target), exist_ok=True)
        copy_tree(os.path.join(HERE, "corpus", target), out, target)
        copy_tree(os.path.join(HERE, "regressions", target), out, target)

    for text in list_texts(shared):
        lines = text.split(b"\n")
        if len(text) <= 8192:
            write(out, "list_parsers", text)
        for run in slices(lines, 12, 24):
            chunk = b"\n".join(run) + b"\n"
            write(out, "list_parsers", chunk)
            write(out, "list_parsers", chunk.replace(b"\n", b"\r\n"))
            write(out, "clean", chunk + chunk[: len(chunk) // 2])  # with repeats
        # gzip_inflater: a piece size, then a coded body, whole, cut short or with a second member.
        coded = gzip.compress(text[:2048], mtime=0)
        for piece, body in ((0, coded), (6, coded[: len(coded) // 2]), (255, coded + coded)):
            write(out, "gzip_inflater", bytes([piece]) + body)
        for run in slices(lines, 40, 1):
            for line in run:
                fields = line.split()
                for field in fields[:2]:
                    write(out, "domain_name", field)


if __name__ == "__main__":
    main()
