#!/usr/bin/env python3
"""A small HTTPS file server for the download tests, on 127.0.0.1.

Serves the files of --dir under several paths that each misbehave in one way:
  /files/NAME          the file, with Content-Length
  /nolen/NAME          the file, no Content-Length (the connection end marks the end)
  /cut/NAME            announces the full length, sends half, then closes
  /cutat/N/NAME        announces the full length, sends the first N bytes, then closes
  /slow/NAME           the file in 64 KiB pieces, 50 ms apart
  /redirect/NAME       302 to /files/NAME
  /redirect-http/NAME  302 to an http:// address
  /redirect-hang       302 to /hang
  /hang                reads the request and never answers
anything else is 404. Prints "PORT <n>" once listening.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file(self, name):
        path = os.path.normpath(os.path.join(self.server.root, name))
        if not path.startswith(self.server.root + os.sep):
            return None
        return path if os.path.isfile(path) else None

    def do_GET(self):
        parts = self.path.split("?")[0].split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        name = parts[2] if len(parts) > 2 else ""
        if kind == "hang":
            time.sleep(30)
            return
        if kind == "redirect-hang":
            self.send_response(302)
            self.send_header("Location", "https://127.0.0.1:%d/hang" % self.server.server_port)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind in ("redirect", "redirect-http"):
            self.send_response(302)
            host = "https://127.0.0.1:%d" % self.server.server_port
            if kind == "redirect-http":
                host = "http://127.0.0.1:%d" % self.server.server_port
            self.send_header("Location", host + "/files/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        cut_at = None
        if kind == "cutat" and "/" in name:
            count, name = name.split("/", 1)
            cut_at = int(count) if count.isdigit() else None
        path = self.file(name) if kind in ("files", "nolen", "cut", "slow") or cut_at is not None else None
        if not path:
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        if kind == "nolen":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = size // 2 if kind == "cut" else size
        if cut_at is not None:
            limit = min(cut_at, size)
        piece = 64 * 1024 if kind == "slow" else 1024 * 1024
        sent = 0
        with open(path, "rb") as f:
            while sent < limit:
                data = f.read(min(piece, limit - sent))
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
                if kind == "slow":
                    self.wfile.flush()
                    time.sleep(0.05)
        if kind == "cut" or cut_at is not None:
            self.wfile.flush()
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.root = os.path.abspath(args.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
