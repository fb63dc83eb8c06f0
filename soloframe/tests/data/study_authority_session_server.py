#!/usr/bin/env python3
"""A stand-in for the study-authority service and its log-on messages, on
127.0.0.1 at a free port that it prints as its first line. Every request it
receives is printed as one line of tab-separated fields: method, request
target, Cookie header, body in hex.

Log-on messages (HTTP/1.0 POSTs of "<Message><Type>...</Type></Message>"):
  /login/<result>     CalpenoLoginResponse with that Result and the Cookie
                      "sess-<result>"
  /session/<case>     CalpenoLoginSessionResponse whose LoginSession body
                      holds UserAuthenticated: "true", "false", "list" (a
                      list value), "missing" (no such value), "late" (a
                      list value first, then "true")
  /logout             CalpenoLogoutResponse
  /wrongtype          an answer of another type to anything
  /service            answers each message by its type, as the service does:
                      log-on "Success" (Cookie "sess-service"), session
                      UserAuthenticated "true", log-off

Study-authority REST requests (/ResultsAuthority/Study/<study>/...): DELETE
answers 204; otherwise the study scripts the answer:
  refresh      200 with Set-Cookie TavioWebApplication=fresh-1 and
               Intruder=x, body the empty stream payload
  dropped      reads the request and closes without an answer
  refused      500
  anything     200 with the stream payload "abc" (StudyFileSize,
               StudyInformation and PresentationStateNames their binary
               answers)
"""
import re
import struct
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def envelope(kind, inner):
    return ("<Message><%s>%s</%s></Message>\r\n" % (kind, inner, kind)).encode("latin-1")


def session_body(case):
    if case == "true" or case == "false":
        return "<UserAuthenticated>%s</UserAuthenticated>" % case
    if case == "list":
        return "<UserAuthenticated><Item>true</Item><Item>true</Item></UserAuthenticated>"
    if case == "late":
        return ("<UserAuthenticated><Item>false</Item></UserAuthenticated>"
                "<UserAuthenticated>true</UserAuthenticated>")
    return "<Other>true</Other>"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        sys.stdout.write("\t".join([self.command, self.path, self.headers.get("Cookie") or "", body.hex()]) + "\n")
        sys.stdout.flush()
        path = urllib.parse.urlsplit(self.path).path
        parts = path.strip("/").split("/")
        if parts[0] == "login":
            result = parts[1] if len(parts) > 1 else ""
            self.reply(200, envelope("CalpenoLoginResponse",
                                     "<Result>%s</Result><Cookie>sess-%s</Cookie>" % (result, result)))
        elif parts[0] == "session":
            inner = "<LoginSession>%s</LoginSession>" % session_body(parts[1] if len(parts) > 1 else "")
            self.reply(200, envelope("CalpenoLoginSessionResponse", inner))
        elif parts[0] == "logout":
            self.reply(200, envelope("CalpenoLogoutResponse", "<Result>Success</Result>"))
        elif parts[0] == "service":
            if b"CalpenoLoginSessionRequest" in body:
                self.reply(200, envelope("CalpenoLoginSessionResponse",
                                         "<LoginSession>%s</LoginSession>" % session_body("true")))
            elif b"CalpenoLogoutRequest" in body:
                self.reply(200, envelope("CalpenoLogoutResponse", "<Result>Success</Result>"))
            else:
                self.reply(200, envelope("CalpenoLoginResponse",
                                         "<Result>Success</Result><Cookie>sess-service</Cookie>"))
        elif parts[0] == "wrongtype":
            self.reply(200, envelope("SomethingElse", "<A>1</A>"))
        elif parts[:2] == ["ResultsAuthority", "Study"]:
            self.rest(parts[2:], body)
        else:
            self.reply(404, b"no such path")

    def rest(self, parts, body):
        study = parts[0] if len(parts) > 1 else ""
        operation = parts[-1] if parts else ""
        content_type = (self.headers.get("Accept") or "").split(",")[0].strip() or \
            self.headers.get("Content-Type") or "application/octet-stream"
        if study == "dropped":
            self.close_connection = True
            return
        if study == "refused":
            self.reply(500, b"refused")
            return
        if self.command == "DELETE":
            self.send_response(204)
            self.end_headers()
            return
        headers = [("Content-Type", content_type)]
        payload = struct.pack("<I", 3) + b"abc"
        if operation == "StudyFileSize":
            payload = struct.pack("<qqi", 1 << 33, 5, 12)
        elif operation == "StudyInformation":
            payload = struct.pack("<i", 4096)
        elif operation == "PresentationStateNames":
            payload = struct.pack("<II", 2, 6) + b"ps one" + struct.pack("<I", 6) + b"ps two"
        if study == "refresh":
            headers += [("Set-Cookie", "TavioWebApplication=fresh-1; Path=/"), ("Set-Cookie", "Intruder=x; Path=/")]
        self.reply(200, payload, headers)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
