#!/usr/bin/env python3
"""HTTP server for the transport tests, on 127.0.0.1 at a free port that it
prints as its first line. Each path scripts one behaviour:

  /echo...            200, the request exactly as received (request line,
                      headers, body) as text/plain
  /status/<code>      that code; query "reason" the reason text, "allow" an
                      Allow header, "body" the body, "type" its Content-Type
  /silent             reads the request, then says nothing for 10 s
  /truncated          Content-Length 1000, sends 10 bytes and closes
  /reset              closes the connection without an answer
  /redirect           query "to" the Location, "code" the status (302)
  /cookies            200 with three Set-Cookie lines
  /lastmodified       200 with the Last-Modified text of query "value"
  /negotiate          415 with the list "type/a,type/b," unless the body's
                      Content-Type is query "accept" (type/b): then 200
  /log                the request lines received so far, one per line
  /count              reads the body in blocks without keeping it; 200 with
                      the number of bytes read
"""
import socketserver
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, code, body=b"", headers=(), reason=None, content_type="text/plain"):
        self.send_response(code, reason)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304) and self.command != "HEAD":
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        elif code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        LOG.append(self.requestline)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path == "/count":
            left = int(self.headers.get("Content-Length") or 0)
            count = 0
            while left > 0:
                block = self.rfile.read(min(left, 1 << 20))
                if not block:
                    break
                count += len(block)
                left -= len(block)
            self.answer(200, str(count).encode("latin-1"))
            return
        body = self.read_body()
        path = url.path
        if path.startswith("/echo"):
            lines = "".join("%s: %s\r\n" % item for item in self.headers.items())
            text = self.raw_requestline + lines.encode("latin-1") + b"\r\n" + body
            self.answer(200, text)
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            extra = []
            if "allow" in query:
                extra.append(("Allow", query["allow"]))
            if "etag" in query:
                extra.append(("ETag", query["etag"]))
            if "location" in query:
                extra.append(("Location", query["location"]))
            self.answer(code, query.get("body", "").encode("latin-1"), extra, query.get("reason"),
                        query.get("type", "text/plain"))
        elif path == "/silent":
            time.sleep(10)
            self.close_connection = True
        elif path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/reset":
            self.close_connection = True
            self.connection.shutdown(2)
        elif path == "/redirect":
            self.answer(int(query.get("code", "302")), b"moved", [("Location", query["to"])])
        elif path == "/cookies":
            self.answer(200, b"c", [("Set-Cookie", "A=1; Path=/"), ("Set-Cookie", "B=2"),
                                    ("set-cookie", "C=3; HttpOnly")])
        elif path == "/lastmodified":
            self.answer(200, b"x", [("Last-Modified", query.get("value", ""))])
        elif path == "/negotiate":
            if self.headers.get("Content-Type") == query.get("accept", "type/b"):
                self.answer(200, self.raw_requestline + body)
            else:
                self.answer(415, b"Supported: type/a,type/b,", reason="Unsupported Media Type")
        elif path == "/log":
            self.answer(200, "\n".join(LOG).encode("latin-1"))
        else:
            self.answer(404, b"not here")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_CREATE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
