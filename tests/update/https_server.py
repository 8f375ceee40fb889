#!/usr/bin/python3
"""Loopback HTTPS server for the update tests.

Serves the files of --root. A few paths misbehave on purpose:
  /cut/NAME     announces NAME's full length, sends half of it and closes
  /stall/NAME   announces NAME's full length, sends half of it and waits
  /huge.xml     streams --huge-mb megabytes of XML-looking text
  /status/CODE  answers with that status and a short body
Every request's path is appended to --requests, one per line, before it is answered.
The chosen port is written to --port-file once the server listens.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--huge-mb", type=int, default=50)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def record(self):
            with lock, open(args.requests, "a") as log:
                log.write(self.path + "\n")

        def send_body(self, status, body, length=None):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def file_bytes(self, name):
            path = os.path.join(args.root, os.path.basename(name))
            if not os.path.isfile(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def do_GET(self):
            self.record()
            parts = self.path.split("/")
            if self.path.startswith("/status/"):
                self.send_body(int(parts[2]), b"<html>status</html>")
            elif self.path == "/huge.xml":
                chunk = b"<tandri>" + b"x" * (1024 * 1024 - 8)
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    for _ in range(args.huge_mb):
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass
                self.close_connection = True
            elif self.path.startswith("/cut/") or self.path.startswith("/stall/"):
                body = self.file_bytes(parts[2])
                self.send_body(200, body[: len(body) // 2], length=len(body))
                if self.path.startswith("/stall/"):
                    time.sleep(60)
                self.close_connection = True
            else:
                body = self.file_bytes(self.path)
                if body is None:
                    self.send_body(404, b"not found")
                else:
                    self.send_body(200, body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
