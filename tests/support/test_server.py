#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A local HTTP/1.1 server, plain or TLS, whose answers come from a JSON routes file.

Usage:
  test_server.py [--host H] [--port P] [--routes FILE] [--cert FILE --key FILE]
                 [--ready-file FILE] [--mode http|silent] [--alpn LIST] [--tls-1.1-only]

Once listening it prints "READY <port>" on standard output and, with --ready-file, writes
"<port>\n" to that file (atomically). Port 0 picks a free port. --mode silent accepts
connections and never reads from or writes to them (a peer stalled before any byte).
--alpn lists the ALPN protocols accepted with TLS (default "http/1.1"; the server only
speaks HTTP/1.1, so offering h2 is for checking what a client asks for). --tls-1.1-only
speaks TLS 1.1 and nothing newer, with ciphers of security level 0 (an outdated server).

The routes file is a JSON object. A key is either a path ("/a?b=1", matched for any host)
or a host followed by a path ("example.org/a"), tried first; the query is part of the key,
and a key without the query matches as well. A value is an object with these fields, all
optional:
  status                 status code (default 200, or 302 with redirect_to)
  headers                extra response headers: {name: value} or [[name, value], ...]
  body | body_base64 | body_file
                         the response body (UTF-8 text, base64 bytes, or a file's bytes)
  gzip                   true: send the body gzip-compressed with Content-Encoding: gzip;
                         "invalid": declare gzip but send the body as it is;
                         "truncated": a gzip stream cut short, with a matching length
  redirect_to            the Location header's value, sent verbatim
  delay_before_headers   seconds to wait before the status line
  stall_body_after       send this many body bytes, then hold the connection open
  truncate               declare the full Content-Length but send only this many bytes,
                         then close
  reset_after            declare the full Content-Length, send this many bytes, then reset
                         the connection (TCP RST, no TLS close)
  chunk_delay, chunk_size
                         send the body in chunks of chunk_size bytes (default 1) with
                         chunk_delay seconds between them
  chunked                true: Transfer-Encoding: chunked instead of Content-Length
  endless                true: the body (or a line of its own when empty) is sent again and
                         again, without a length (chunked with chunked, else ended by
                         closing), until the client hangs up or hold_seconds pass
  close_without_response true: read the request, then close without a byte
  echo                   true: the body is the request as received (request line,
                         header lines exactly as sent, blank line, request body)
  alpn                   true: the body is the ALPN protocol the TLS handshake selected
                         ("" when none); --alpn sets what the server accepts
  raw | raw_base64       after reading the request send exactly these bytes and close
  hold_seconds           longest time a delay or stall lasts (default 30); a wait also ends
                         as soon as the client closes its side
A request for a path without a route gets 404 with the body "no route\n".
"""

import argparse
import base64
import gzip
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RecordingReader:
    """Wraps the request stream and keeps every line read, so echo can return the exact
    request head even when a header name is one the standard parser rejects."""

    def __init__(self, stream):
        self._stream = stream
        self.lines = bytearray()

    def readline(self, *args):
        line = self._stream.readline(*args)
        self.lines += line
        return line

    def read(self, *args):
        return self._stream.read(*args)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def load_body(route):
    if "body_base64" in route:
        return base64.b64decode(route["body_base64"])
    if "body_file" in route:
        with open(route["body_file"], "rb") as f:
            return f.read()
    return route.get("body", "").encode("utf-8")


def header_items(route):
    headers = route.get("headers", {})
    if isinstance(headers, dict):
        return list(headers.items())
    return [(name, value) for name, value in headers]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "test-server"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (OSError, ssl.SSLError):
                self.handshake_failed = True
            self.request.settimeout(None)
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def handle(self):
        if getattr(self, "handshake_failed", False):
            return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, BrokenPipeError):
            pass

    def handle_one_request(self):
        self.rfile.lines = bytearray()
        super().handle_one_request()

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), format % args))

    def __getattr__(self, name):
        # Every method, standard or not, is served the same way.
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    # --- helpers -------------------------------------------------------------------------

    def hold(self, seconds):
        """Waits up to `seconds`, ending early when the client closes or sends more."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.1))
            if readable:
                return

    def send_endlessly(self, body, chunked, limit):
        """Sends `body` over and over, in blocks of about 1 MiB, until the client hangs up
        (the write fails) or `limit` seconds pass."""
        block = body * max(1, (1 << 20) // len(body))
        if chunked:
            block = b"%x\r\n%s\r\n" % (len(block), block)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            self.wfile.write(block)
        self.close_connection = True

    def find_route(self):
        routes = self.server.routes
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0] if self.headers else ""
        if host.startswith("["):
            host = host[1:].split("]")[0]
        path = self.path
        bare = path.split("?", 1)[0]
        for key in (host + path, host + bare, path, bare):
            if key in routes:
                return routes[key]
        return None

    def read_request_body(self):
        length = self.headers.get("Content-Length") if self.headers else None
        if length and length.isdigit():
            return self.rfile.read(int(length))
        return b""

    # --- the one handler ----------------------------------------------------------------

    def serve(self):
        request_body = self.read_request_body()
        route = self.find_route()
        if route is None:
            route = {"status": 404, "body": "no route\n"}
        limit = float(route.get("hold_seconds", 30))

        if route.get("close_without_response"):
            self.close_connection = True
            return
        if "raw" in route or "raw_base64" in route:
            raw = (base64.b64decode(route["raw_base64"]) if "raw_base64" in route
                   else route["raw"].encode("latin-1"))
            self.wfile.write(raw)
            self.wfile.flush()
            self.close_connection = True
            return

        if route.get("echo"):
            body = bytes(self.rfile.lines) + request_body
        elif route.get("alpn"):
            selected = None
            if isinstance(self.connection, ssl.SSLSocket):
                selected = self.connection.selected_alpn_protocol()
            body = (selected or "").encode("ascii")
        else:
            body = load_body(route)

        headers = header_items(route)
        mode = route.get("gzip")
        if mode is True:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        elif mode == "invalid":
            headers.append(("Content-Encoding", "gzip"))
        elif mode == "truncated":
            body = gzip.compress(body)[:-12]
            headers.append(("Content-Encoding", "gzip"))

        status = int(route.get("status", 302 if "redirect_to" in route else 200))
        if "redirect_to" in route:
            headers.append(("Location", route["redirect_to"]))

        delay = float(route.get("delay_before_headers", 0))
        if delay > 0:
            self.hold(min(delay, limit))

        chunked = bool(route.get("chunked"))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif route.get("endless"):
            self.send_header("Connection", "close")
        elif not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if route.get("endless"):
            self.send_endlessly(body or b"endless.example.net\n", chunked, limit)
            return

        send = body
        if "truncate" in route:
            send = body[: int(route["truncate"])]
        if "reset_after" in route:
            self.wfile.write(body[: int(route["reset_after"])])
            self.wfile.flush()
            time.sleep(0.05)  # let the client take the bytes before the reset
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        stall_after = route.get("stall_body_after")
        if stall_after is not None:
            send = body[: int(stall_after)]

        chunk_size = int(route.get("chunk_size", 1))
        chunk_delay = float(route.get("chunk_delay", 0))
        pieces = ([send[i:i + chunk_size] for i in range(0, len(send), chunk_size)]
                  if chunk_delay > 0 else [send])
        for index, piece in enumerate(pieces):
            if index > 0:
                time.sleep(chunk_delay)
            if not piece:
                continue
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()

        if stall_after is not None:
            self.hold(limit)
            self.close_connection = True
            return
        if "truncate" in route:
            self.close_connection = True
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, routes, context):
        self.routes = routes
        self.context = context
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context is not None:
            # The handshake runs on the connection's own thread, so a stalled client
            # cannot hold up the accept loop.
            sock = self.context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, socket.timeout)):
            return
        super().handle_error(request, client_address)


def announce(port, ready_file):
    if ready_file:
        temp = ready_file + ".tmp"
        with open(temp, "w") as f:
            f.write("%d\n" % port)
        os.replace(temp, ready_file)
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()


def serve_silent(host, port, ready_file):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(64)
    announce(listener.getsockname()[1], ready_file)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser(description="local test server")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--routes")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ready-file")
    parser.add_argument("--mode", choices=["http", "silent"], default="http")
    parser.add_argument("--alpn", default="http/1.1",
                        help="comma-separated ALPN protocols offered with TLS")
    parser.add_argument("--tls-1.1-only", dest="tls11", action="store_true")
    args = parser.parse_args()

    if args.mode == "silent":
        serve_silent(args.host, args.port, args.ready_file)
        return

    routes = {}
    if args.routes:
        with open(args.routes, encoding="utf-8") as f:
            routes = json.load(f)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols([p for p in args.alpn.split(",") if p])
        if args.tls11:
            context.minimum_version = ssl.TLSVersion.TLSv1_1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
    server = Server((args.host, args.port), routes, context)
    announce(server.server_address[1], args.ready_file)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
