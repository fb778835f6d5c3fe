#!/usr/bin/env python3
"""HTTP server for the download tests: 127.0.0.1 only, on a free port, with the faults a download
must survive (dropped connections, stalls, trickles, redirects, error statuses, floods).

Started by a test as a child process with an argument vector:
    python3 test_server.py --root DIR [--request-log FILE] [--tls-cert FILE --tls-key FILE]
It prints its port on the first line of standard output, then serves until it receives SIGTERM
or its standard input is closed (so a test that dies never leaves it running).

Routes (the query string picks the fault; "/files/<path>" is served from DIR):
    /files/<path>                    the file, with Content-Length
    /files/<path>?chunked=1          the file in chunked transfer encoding
    /files/<path>?drop=N             full Content-Length, N body bytes, then the connection closes
                                     (every response, a range answer too)
    /files/<path>?dropat=N           the connection closes once the body reaches byte N of the
                                     file; an answer to a range from N on is whole
    /files/<path>?stall=N            N body bytes, then nothing until the client goes away
    /files/<path>?trickle=S          one body byte every S seconds (fractions allowed)
    ...&rangefast=1                  only the first response trickles: a range answer is sent
                                     at full speed
    /files/<path>?tail=N&delay=S     the file, S seconds of silence, then N zero bytes (all in
                                     one Content-Length, or in chunks with chunked=1); a huge N
                                     is an endless body that stops when the client goes away
    /files/<path>?status=N           the file as the body of a response with status N
    /files/<path>?rangestatus=N      a Range request is answered with status N and no body
    /files/<path>?bomb=M             instead of the file, M MiB of zeros gzip-compressed on the
                                     fly (about 1 KiB sent per MiB) with "Content-Encoding: gzip"
  A file "<path>.fault" beside a served file holds a query string that every request for the
  file gets (its own query wins): faults for a client that builds its URLs itself.
  Ranges: a "Range: bytes=S-" or "bytes=S-E" request is answered 206 with Content-Range, unless
  an If-Range validator differs from the file's current one (then 200 with the whole file).
    ...&validator=etag|date          send a strong ETag or a Last-Modified date (none otherwise)
    ...&noranges=1                   ignore Range: always 200 with the whole file
    ...&changing=1                   the validator changes with every request (a file rewritten
                                     between two requests)
    /gzip/<path>                     the file gzip-compressed, with "Content-Encoding: gzip"
                                     whatever the request accepts (as some object stores do)
    /empty                           200 with an empty body
    /missing                         404 with a short text body
    /redirect?to=/files/<path>...    302 to the given path, with a body of its own
    /hops?n=N                        302 to /hops?n=N-1 (with a body of its own) while N > 0,
                                     then 200 with the body "arrived after the hops\n"
    /gate/<flag>/<route>...          waits until the file DIR/<flag> exists (at most 30 s), then
                                     answers as /<route> would: a test holds a client at a
                                     request whose URL it cannot add a query to, and lets it go
A request in proxy form ("GET http://host/path") is answered from its path like any other and
never forwarded: the server opens no connection of its own, so a test can name it as a proxy
and see in its request log whether a client used it.
Each request line's path is appended to the request log when one is given. With a certificate
and its key the server speaks HTTPS instead.
"""

import argparse
import email.utils
import gzip
import http.server
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

CHUNK = 256 * 1024
# Every flood ends by itself after this long, also when the client never goes away.
FLOOD_SECONDS = 120
MISSING_BODY = b"no such resource here\n"
HOPS_BODY = b"arrived after the hops\n"
REDIRECT_BODY = b"this body belongs to the redirect and must not reach the client\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "NetTestServer/1"

    def log_message(self, format, *args):  # quiet: the tests read their own output
        pass

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass  # the client went away (it stopped a flood, say): nothing more to send

    def do_GET(self):
        if self.server.request_log:
            with self.server.log_lock, open(self.server.request_log, "a") as log:
                log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path.startswith("/gate/"):
            flag, _, rest = url.path[len("/gate/"):].partition("/")
            self.wait_for_flag(flag)
            url = url._replace(path="/" + rest)
        if url.path == "/empty":
            self.send_body(200, b"")
        elif url.path == "/missing":
            self.send_body(404, MISSING_BODY)
        elif url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", query.get("to", "/empty"))
            self.send_header("Content-Length", str(len(REDIRECT_BODY)))
            self.end_headers()
            self.wfile.write(REDIRECT_BODY)
        elif url.path == "/hops":
            left = int(query.get("n", "0"))
            if left > 0:
                self.send_response(302)
                self.send_header("Location", "/hops?n=%d" % (left - 1))
                self.send_header("Content-Length", str(len(REDIRECT_BODY)))
                self.end_headers()
                self.wfile.write(REDIRECT_BODY)
            else:
                self.send_body(200, HOPS_BODY)
        elif url.path.startswith("/gzip/"):
            self.send_gzip(urllib.parse.unquote(url.path[len("/gzip/"):]))
        elif url.path.startswith("/files/"):
            self.send_file(urllib.parse.unquote(url.path[len("/files/"):]), query)
        else:
            self.send_body(404, MISSING_BODY)

    def wait_for_flag(self, flag):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, flag))
        deadline = time.monotonic() + 30
        while path.startswith(root + os.sep) and not os.path.exists(path):
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)

    def send_body(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_gzip(self, relative):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, relative))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.send_body(404, MISSING_BODY)
            return
        with open(path, "rb") as f:
            body = gzip.compress(f.read())
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, relative, query):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, relative))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.send_body(404, MISSING_BODY)
            return
        if os.path.isfile(path + ".fault"):
            with open(path + ".fault") as f:
                query = {**dict(urllib.parse.parse_qsl(f.read().strip())), **query}
        if "bomb" in query:
            self.send_bomb(int(query["bomb"]))
            return
        size = os.path.getsize(path)
        tail = int(query.get("tail", "0"))
        validator = self.validator(path, query)
        start, end = self.requested_range(size, validator, query)
        if (start, end) != (0, size) and "rangestatus" in query:
            self.send_body(int(query["rangestatus"]), b"")
            return
        status = int(query.get("status", "0"))
        self.send_response(status or (200 if (start, end) == (0, size) else 206))
        self.send_header("Content-Type", "application/octet-stream")
        if query.get("noranges") != "1":
            self.send_header("Accept-Ranges", "bytes")
        if validator:
            self.send_header(*validator)
        if (start, end) != (0, size):
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        chunked = query.get("chunked") == "1"
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(end - start + tail))
        self.end_headers()
        limit = end - start
        for fault in ("drop", "stall"):
            if fault in query:
                limit = min(limit, int(query[fault]))
        if "dropat" in query and start < int(query["dropat"]):
            limit = min(limit, int(query["dropat"]) - start)
        with open(path, "rb") as f:
            f.seek(start)
            if "trickle" in query and not (query.get("rangefast") == "1" and start > 0):
                interval = float(query["trickle"])
                deadline = time.monotonic() + FLOOD_SECONDS
                while time.monotonic() < deadline:
                    byte = f.read(1)
                    if not byte:
                        break
                    self.wfile.write(byte)
                    self.wfile.flush()
                    time.sleep(interval)
                return
            sent = 0
            while sent < limit:
                data = f.read(min(CHUNK, limit - sent))
                if not data:
                    break
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    self.wfile.write(data)
                sent += len(data)
        if chunked and tail:
            self.send_zeros(tail, chunked=True)
            tail = 0
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if "drop" in query or limit < end - start and "dropat" in query:
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif "stall" in query:
            self.wfile.flush()
            self.wait_for_client_to_leave()
        elif tail:
            self.wfile.flush()
            time.sleep(float(query.get("delay", "0")))
            self.send_zeros(tail, chunked=False)

    def send_zeros(self, count, chunked):
        """Up to `count` zero bytes, until the client goes away or FLOOD_SECONDS have passed."""
        zeros = bytes(CHUNK)
        deadline = time.monotonic() + FLOOD_SECONDS
        while count > 0 and time.monotonic() < deadline:
            piece = zeros[:min(CHUNK, count)]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            count -= len(piece)

    def send_bomb(self, mebibytes):
        """Zeros gzip-compressed as they are sent: a small body that inflates to `mebibytes` MiB."""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: gzip framing
        zeros = bytes(1 << 20)
        deadline = time.monotonic() + FLOOD_SECONDS
        for _ in range(mebibytes):
            if time.monotonic() > deadline:
                break
            piece = compressor.compress(zeros)
            if piece:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        piece = compressor.flush()
        self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(piece), piece))

    def validator(self, path, query):
        """The (header, value) that identifies this version of the file, or None."""
        kind = query.get("validator")
        if kind not in ("etag", "date"):
            return None
        stat = os.stat(path)
        version = 0
        if query.get("changing") == "1":
            with self.server.log_lock:
                version = self.server.versions.get(path, 0) + 1
                self.server.versions[path] = version
        if kind == "etag":
            return ("ETag", '"%x-%x-%d"' % (stat.st_mtime_ns, stat.st_size, version))
        return ("Last-Modified", email.utils.formatdate(stat.st_mtime + version, usegmt=True))

    def requested_range(self, size, validator, query):
        """(start, end) of the bytes to send: the whole file unless a range applies."""
        header = self.headers.get("Range", "")
        if query.get("noranges") == "1" or not header.startswith("bytes="):
            return 0, size
        condition = self.headers.get("If-Range")
        if condition is not None and (validator is None or condition != validator[1]):
            return 0, size
        first, _, last = header[len("bytes="):].partition("-")
        try:
            start = int(first)
            end = int(last) + 1 if last else size
        except ValueError:
            return 0, size
        if start >= size or end <= start:
            return 0, size
        return start, min(end, size)

    def wait_for_client_to_leave(self):
        # Readable with no data means the client closed its end.
        while True:
            ready, _, _ = select.select([self.connection], [], [], 1.0)
            if ready and not self.connection.recv(4096):
                self.close_connection = True
                return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--request-log")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.root = args.root
    server.request_log = args.request_log
    server.log_lock = threading.Lock()
    server.versions = {}

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
