#!/usr/bin/env python3
"""A scripted stand-in for the older back end, for the transport tests.

Listens on 127.0.0.1 (port 0: the kernel picks one), prints the port on the
first line of stdout, and answers HTTP/1.0 POSTs, one per connection, then
closes. The path picks the behaviour:

  /vrx           the message exchange: LoginRequest -> LoginResponse with a
                 session cookie; SessionRequest and DataRequest need that
                 cookie; LogoutRequest -> LogoutResponse
  /forbidden     403 with a text body
  /error500      500 with a SessionResponse envelope
  /nolength      200 with an envelope and no Content-Length (close-delimited)
  /trickle       the response one byte every 10 ms
  /drip          the response one byte every 2 s
  /silent        reads the request and never answers (until killed)
  /close-status, /close-header, /close-body   closes in the middle
  /echo          200 with the raw request as the body of a SessionResponse
A request line with an absolute URL (a proxy's form) is answered for its path.
Every request line, header block and body is appended to the log file given
as the first argument, when there is one.
"""
import re
import socket
import sys
import threading
import time

SESSION = "SID=s3ss10n"
LOG = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else None
# Every reply names the server in "X-Server" when a name is given.
NAME = sys.argv[2] if len(sys.argv) > 2 else ""


def envelope(kind, fields):
    inner = "".join("<%s>%s</%s>\r\n" % (k, v, k) for k, v in fields)
    return "<Message><%s>%s</%s>\r\n</Message>\r\n" % (kind, inner, kind)


def read_request(conn):
    data = b""
    conn.settimeout(5)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None, None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    if LOG:
        with open(LOG, "ab") as log:
            log.write(head + b"\r\n\r\n" + body + b"\n--\n")
    return lines[0], headers, body.decode("latin-1")


def reply(status, body, extra=(), length=True):
    head = "HTTP/1.0 %s\r\n" % status
    if NAME:
        head += "X-Server: %s\r\n" % NAME
    for line in extra:
        head += line + "\r\n"
    if length:
        head += "Content-Length: %d\r\n" % len(body.encode("latin-1"))
    return (head + "\r\n" + body).encode("latin-1")


def exchange(request_line, headers, body):
    kind = re.search(r"<Message><(\w+)", body)
    kind = kind.group(1) if kind else ""
    cookie = headers.get("cookie", "")
    if kind == "LoginRequest":
        user = re.search(r"<UserLoginID>(.*?)</UserLoginID>", body)
        return reply("200 OK", envelope("LoginResponse", [
            ("ReturnStatus", "0"), ("Token", "tok-1"),
            ("UserID", user.group(1) if user else "")]),
            ["Set-Cookie: %s; Path=/; HttpOnly" % SESSION])
    if SESSION not in cookie:
        return reply("403 Not Logged On", "no session")
    if kind == "SessionRequest":
        return reply("200 OK", envelope("SessionResponse", [("ReturnStatus", "0"),
                                                             ("SessionTimeout", "30")]))
    if kind == "DataRequest":
        rows = "".join('<row Name="P%d" Id="%d"></row>\r\n' % (i, i) for i in range(3))
        return reply("200 OK", "<Message><DataResponse><ReturnStatus>0</ReturnStatus>\r\n"
                     "<QueryResults>%s</QueryResults>\r\n</DataResponse>\r\n</Message>\r\n" % rows)
    if kind == "LogoutRequest":
        return reply("200 OK", envelope("LogoutResponse", [("ReturnStatus", "0")]))
    return reply("200 OK", envelope("UnknownThing", [("A", "1")]))


def serve(conn):
    try:
        request_line, headers, body = read_request(conn)
        if request_line is None:
            return
        path = request_line.split(" ")[1]
        # A request for an absolute URL came through us as a proxy: we answer
        # it ourselves.
        path = re.sub(r"^[a-z]+://[^/]*", "", path) or "/"
        if path == "/vrx":
            conn.sendall(exchange(request_line, headers, body))
        elif path == "/forbidden":
            conn.sendall(reply("403 Forbidden", "access denied for this station"))
        elif path == "/error500":
            conn.sendall(reply("500 Internal Error",
                               envelope("SessionResponse", [("ReturnStatus", "-1")])))
        elif path == "/nolength":
            conn.sendall(reply("200 OK", envelope("LogoutResponse", [("ReturnStatus", "7")]),
                               length=False))
        elif path == "/trickle":
            for byte in reply("200 OK", envelope("LogoutResponse", [("ReturnStatus", "1")])):
                conn.sendall(bytes([byte]))
                time.sleep(0.01)
        elif path == "/drip":
            for byte in reply("200 OK", envelope("LogoutResponse", [("ReturnStatus", "1")])):
                conn.sendall(bytes([byte]))
                time.sleep(2)
        elif path == "/silent":
            time.sleep(60)
        elif path == "/close-status":
            conn.sendall(b"HTTP/1.0 20")
        elif path == "/close-header":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Le")
        elif path == "/close-body":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n<Message><Logout")
        elif path == "/echo":
            raw = request_line + "\r\n" + "".join(
                "%s: %s\r\n" % (k, v) for k, v in sorted(headers.items()))
            raw = raw.replace("&", "&amp;").replace("<", "&lt;")
            conn.sendall(reply("200 OK", envelope("SessionResponse", [("ReturnStatus", raw)])))
        else:
            conn.sendall(reply("404 Not Found", "no such path"))
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
