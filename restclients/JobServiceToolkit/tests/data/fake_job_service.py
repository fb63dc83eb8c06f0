#!/usr/bin/env python3
"""A scripted job service on 127.0.0.1 for the client's tests. Prints the
port it bound as its first line, then one line per request:
  REQ <method> <raw path> if-match=<value> type=<content type> body=<hex>

Jobs live in memory with an entity tag ("v1", "v2", ... bumped by every
change). Scripted ids:
  gone      every request for it answers 404
  ok200     its DELETE answers 200 instead of 204
  dies      the service answers the read of it, then exits
A PUT whose If-Match is not the job's tag answers 412.
GET /jobs/filter/?... answers a batch of startindex..startindex+maxresult of
the jobs, IsMoreRecordAvailable telling whether more follow.
"""
import sys
import os
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

JOBS = {}
NEXT = [1]
PREFIX = "application/vnd.tolvane.qen."


def job_xml(job_id, expand=""):
    job = JOBS[job_id]
    status = ""
    if "jobstatus" in expand.split(","):
        status = "<JobStatus><JobId>%s</JobId><JobState>%s</JobState></JobStatus>" % (job_id, job["state"])
    return ("<Job><JobId>%s</JobId><JobName>%s</JobName><JobType>%s</JobType><Priority>%s</Priority>%s</Job>"
            % (job_id, job["name"], job["type"], job["priority"], status)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", etag=None, content_type=PREFIX + "job+xml"):
        self.send_response(code)
        if etag:
            self.send_header("ETag", etag)
        if code != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code != 204:
            self.wfile.write(body)
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        print("REQ %s %s if-match=%s type=%s body=%s" % (self.command, self.path, self.headers.get("If-Match", ""),
              self.headers.get("Content-Type", ""), body.hex()), flush=True)
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        if parts[:1] == ["svc"]:
            parts = parts[1:]
        if parts[:1] != ["jobs"]:
            return self.answer(404)
        if len(parts) == 1 and self.command == "POST":
            text = body.decode()
            def field(name):
                start = text.find("<%s>" % name)
                return text[start + len(name) + 2:text.find("</%s>" % name)] if start >= 0 else ""
            job_id = "job-%d" % NEXT[0]
            NEXT[0] += 1
            JOBS[job_id] = {"name": field("JobName"), "type": field("JobType"), "priority": field("JobPriority"),
                            "state": "QUEUED", "version": 1}
            return self.answer(201, job_xml(job_id), etag='"v1"')
        if len(parts) == 2 and parts[1] == "filter" and self.command == "GET":
            start = max(int(query.get("startindex", "0")), 0)
            count = int(query.get("maxresult", "100"))
            ids = sorted(JOBS)
            chosen = ids[start:start + count]
            more = "true" if start + count < len(ids) else "false"
            batch = b"<JobBatchInfo><CurrentBatch>" + b"".join(job_xml(i) for i in chosen) + \
                    b"</CurrentBatch><IsMoreRecordAvailable>" + more.encode() + b"</IsMoreRecordAvailable></JobBatchInfo>"
            return self.answer(200, batch, content_type=PREFIX + "jobbatchinfo+xml")
        if len(parts) == 1 and self.command == "DELETE":
            return self.answer(204)
        job_id = parts[1]
        if job_id == "gone" or job_id not in JOBS:
            return self.answer(404)
        job = JOBS[job_id]
        tag = '"v%d"' % job["version"]
        rest = parts[2:]
        if self.command == "GET" and not rest:
            self.answer(200, job_xml(job_id, query.get("$expand", "")), etag=tag)
            if job_id == "dies":
                os._exit(0)
            return
        if self.command == "GET" and rest == ["status"]:
            return self.answer(200, ("<JobStatus><JobId>%s</JobId><JobState>%s</JobState></JobStatus>"
                                     % (job_id, job["state"])).encode(), content_type=PREFIX + "jobstatus+xml")
        if self.command == "GET" and len(rest) == 2 and rest[0] == "statuses":
            return self.answer(200, ("<JobStatus><JobId>%s</JobId><AttemptNumber>%s</AttemptNumber></JobStatus>"
                                     % (job_id, rest[1])).encode(), content_type=PREFIX + "jobstatus+xml")
        if self.command == "PUT" and rest in (["status", "state"], ["priority"]):
            if self.headers.get("If-Match") != tag:
                return self.answer(412)
            if rest == ["priority"]:
                text = body.decode()
                job["priority"] = text[text.find("<Priority>") + 10:text.find("</Priority>")]
            else:
                job["state"] = "CANCELLING"
            job["version"] += 1
            return self.answer(200, b"", etag='"v%d"' % job["version"])
        if self.command == "DELETE" and not rest:
            if self.headers.get("If-Match") != tag:
                return self.answer(412)
            del JOBS[job_id]
            return self.answer(200 if job_id == "ok200" else 204)
        return self.answer(405)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    for name in sys.argv[1:]:
        JOBS[name] = {"name": name, "type": "T", "priority": "Normal", "state": "QUEUED", "version": 1}
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
