#!/usr/bin/env python3
"""A stand-in for the study-authority service on 127.0.0.1, at a free port
that it prints as its first line. Every request it receives is printed as one
line of tab-separated fields, in this order:

  method, request target as received, the path segments decoded (each in
  hex, joined by "/"), the query decoded ("name=hex(value)" joined by "&"),
  Accept, Content-Type, X-HTTP-Method-Override, the TransactionId cookie
  value, Authorization, body in hex

It answers from the last path segment (the operation) with a body in the
layout the client reads; the first segment after the preamble (the study)
may script the answer instead:

  answer-415    415 with the list "application/x.one,application/x.two,"
  stall         reads the request, then says nothing for 10 s
  big-<n>       VexelonCoeffs, TransferComponent and ComponentByName answer
                an n-byte payload (made once per n), for the benchmark
  changing      LastUpdate answers a later time at every request
  junk-ancillary  VexelonStudyData answers bytes that are no ancillary component
  with-tree     VexelonStudy answers a study document entity in its stored
                form (one series "1.1" with a study tag)
  right-crc     ImageComponentCRC answers the checksum of the component
                TransferComponent answers ("abc"), not 0xDEADBEEF
  no-crc        ImageComponentCRC answers that the component keeps none

With the preamble "Flood/Study" every operation answers 200 with a declared
length of 1 GiB and sends zeros until the client goes.

With the preamble "Trickle/Study" every operation answers 200 with a declared
length of 40 bytes and sends one of them every 0.4 s.

With STUDY_AUTHORITY_QUIET=1 in its environment it prints only the port.
The answer's Content-Type is the first type of the request's Accept, else
its Content-Type. DELETE answers 204.
"""
import itertools
import os
import struct
import sys
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREAMBLE = ["ResultsAuthority", "Study"]
QUIET = os.environ.get("STUDY_AUTHORITY_QUIET") == "1"
BIG = {}
FLOOD_BYTES = 1 << 30
TICKS = itertools.count(1)
# The study's ancillary component in its stored form: the uncompressed length
# (u32 little-endian), then the zlib stream of its XML.
ANCILLARY_XML = (b"<ANCILLARY_COMPONENT><VERSION>1.0</VERSION><COUNTER>7</COUNTER>"
                 b"</ANCILLARY_COMPONENT>")
ANCILLARY = struct.pack("<I", len(ANCILLARY_XML)) + zlib.compress(ANCILLARY_XML, 9)
# A study document entity of the study "with-tree": the study part, stored.
STUDY_PART_XML = (b'<element tag="00100010" val="DOE^JANE"></element>'
                  b'<series name="1.1"><element tag="0020000e" val="1.1"></element>'
                  b'<template><element tag="00280010" val="64"></element></template></series>')
STUDY_PART = struct.pack("<I", len(STUDY_PART_XML)) + zlib.compress(STUDY_PART_XML, 9)


def stream_payload(data):
    return struct.pack("<I", len(data)) + data


def text(data):
    return struct.pack("<i", len(data)) + data


def big_body(operation, n):
    key = (operation, n)
    if key not in BIG:
        payload = bytes(range(256)) * (n // 256) + bytes(n % 256)
        if operation == "VexelonCoeffs":
            BIG[key] = struct.pack("<ii", 1, n) + payload
        elif operation == "ComponentByName":
            BIG[key] = struct.pack("<IiII", n, 1, n, n) + payload
        else:
            BIG[key] = struct.pack("<I", n) + payload
    return BIG[key]


def answer_for(operation, body, study=""):
    if operation == "Ping":
        return struct.pack("<i", 7)
    if operation == "LogMessage":
        # The log result is the message's first value (0 makes it fail).
        first = struct.unpack("<i", body[:4])[0] if len(body) >= 4 else 1
        return struct.pack("<i", first)
    if operation == "SBGetVolumes":
        return struct.pack("<i", 2) + text(b"vol1") + text(b"vol2")
    if operation == "ImageComponentCRC" and study == "right-crc":
        # The study file's checksum of "abc", the component TransferComponent answers.
        return b"\x01" + struct.pack("<I", 0xCA6598D0)
    if operation == "ImageComponentCRC" and study == "no-crc":
        return b"\x00" + struct.pack("<I", 0)
    if operation == "ImageComponentCRC":
        return b"\x01" + struct.pack("<I", 0xDEADBEEF)
    if operation == "StudyFileSize":
        return struct.pack("<qqi", 1 << 33, 5, 12)
    if operation == "StudyInformation":
        return struct.pack("<i", -1)
    if operation == "LastUpdate":
        return struct.pack("<II", 20261215, next(TICKS) if study == "changing" else 123456)
    if operation == "VexelonStudy" and study == "with-tree":
        return struct.pack("<i", 1) + struct.pack("<i", 0) + text(b"1.0") + b"\x01" + \
            text(b"with-tree_Study.xml") + struct.pack("<iii", len(STUDY_PART), 0, len(STUDY_PART)) + STUDY_PART
    if operation == "VexelonStudy":
        return struct.pack("<i", 1) + struct.pack("<i", 0) + text(b"1.0") + b"\x01" + text(b"study.xml") + \
            struct.pack("<iii", 3, 0, 3) + b"doc"
    if operation == "VexelonStudyData" and study == "junk-ancillary":
        return struct.pack("<ii", 0, 4) + b"junk"
    if operation == "VexelonStudyData":
        return struct.pack("<i", 2) + text(b"ps 1") + text(b"ps two") + struct.pack("<i", len(ANCILLARY)) + \
            ANCILLARY
    if operation == "PresentationStateNames":
        return struct.pack("<i", 2) + text(b"ps 1") + text(b"ps two")
    if operation == "VexelonCoeffs":
        return struct.pack("<ii", 1, 3) + b"xyz"
    if operation == "ComponentByName":
        return struct.pack("<IiII", 3, 1, 3, 3) + b"abc"
    if operation == "ComponentSizeInformation":
        return struct.pack("<III", 10, 20, 30)
    if operation == "VexelonInitImage":
        return struct.pack("<ii7hi", 2, 1, 512, 512, 3, 4, 5, 64, 12, 1) + struct.pack("<I", 99) + \
            struct.pack("<i", 2) + b"id"
    if operation == "SBSendStudyAuditMessage":
        return b"METADATA ONLY"
    if operation == "MoveImages":
        # The study that receives the images, then its patient and study.
        return text(b"9.8.7") + b"".join(text(b"") for _ in range(6))
    if operation == "StudyMigrate":
        return stream_payload(b"wi-42") if not body_is_empty(body) else stream_payload(b"1,2,10,4,1,moving,")
    return stream_payload(b"abc")


def body_is_empty(body):
    return len(body) == 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        raw_segments = url.path.lstrip("/").split("/")
        segments = [urllib.parse.unquote_to_bytes(s) for s in raw_segments]
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True, encoding="latin-1")
        cookie = ""
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "TransactionId":
                cookie = value
        fields = [self.command, self.path, "/".join(s.hex() for s in segments),
                  "&".join("%s=%s" % (k, v.encode("latin-1").hex()) for k, v in query),
                  self.headers.get("Accept") or "", self.headers.get("Content-Type") or "",
                  self.headers.get("X-HTTP-Method-Override") or "", cookie,
                  self.headers.get("Authorization") or "", body.hex()]
        if not QUIET:
            sys.stdout.write("\t".join(fields) + "\n")
            sys.stdout.flush()

        study = raw_segments[2] if len(raw_segments) > 3 and raw_segments[:2] == PREAMBLE else ""
        operation = raw_segments[-1]
        accept = (self.headers.get("Accept") or "").split(",")[0].strip()
        content_type = accept or self.headers.get("Content-Type") or "application/octet-stream"
        if study == "answer-415":
            reply = b"Supported:application/x.one,application/x.two,"
            self.send_response(415)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
            return
        if study == "stall":
            time.sleep(10)
            self.close_connection = True
            return
        if raw_segments[0] == "Trickle":
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", "40")
            self.end_headers()
            try:
                for _ in range(40):
                    self.wfile.write(b"\x07")
                    self.wfile.flush()
                    time.sleep(0.4)
            except OSError:
                pass
            self.close_connection = True
            return
        if raw_segments[0] == "Flood":
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(FLOOD_BYTES))
            self.end_headers()
            chunk = bytes(1 << 20)
            try:
                for _ in range(FLOOD_BYTES // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if self.command == "DELETE":
            self.send_response(204)
            self.end_headers()
            return
        if study.startswith("big-"):
            reply = big_body(operation, int(study[4:]))
        else:
            reply = answer_for(operation, body, study)
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
