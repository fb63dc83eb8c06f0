#!/usr/bin/env python3
"""A package service for the tests: serves a folder over HTTP on 127.0.0.1.

Usage: package_server.py <folder>
Binds port 0 and prints the port as its first line. A request for a path
with "stall" in it sends its headers and then waits (until the server is
stopped), so a download stays in the middle.
"""
import functools
import http.server
import os
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if "stall" in self.path:
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            time.sleep(600)
            return
        super().do_GET()


def main():
    folder = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
