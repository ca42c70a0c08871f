"""A loopback HTTP server for the system-service tests, started and stopped
by the test. Serves the files of ROOT for GET (404 when missing; /hang never answers) and keeps
every POST as ROOT/posts/N.json ({"path", "headers", "body"}), answering
with the status written in ROOT/post-status (200 when there is none).

Reports "port N" on descriptor 3 once it listens, then "GET /path" or
"POST /path" once each request is answered.
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPORT_FD = 3
ROOT = sys.argv[1]
lock = threading.Lock()
posts = [0]


def report(line):
    with lock:
        os.write(REPORT_FD, (line + "\n").encode())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hang":
            report("GET /hang")
            time.sleep(60)
            return
        path = os.path.normpath(os.path.join(ROOT, self.path.lstrip("/")))
        if path.startswith(os.path.abspath(ROOT) + os.sep) and os.path.isfile(path):
            with open(path, "rb") as f:
                self.answer(200, f.read(), "application/rss+xml")
        else:
            self.answer(404, b"not found", "text/plain")
        report("GET " + self.path)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            posts[0] += 1
            number = posts[0]
        os.makedirs(os.path.join(ROOT, "posts"), exist_ok=True)
        record = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": body.decode("utf-8", "replace")}
        with open(os.path.join(ROOT, "posts", "%d.json" % number), "w") as f:
            json.dump(record, f)
        status = 200
        status_file = os.path.join(ROOT, "post-status")
        if os.path.exists(status_file):
            with open(status_file) as f:
                status = int(f.read().strip())
        self.answer(status, b"{}", "application/json")
        report("POST " + self.path)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    report("port %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
