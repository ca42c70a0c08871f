"""A loopback server speaking the wire formats of the language-model
providers, for the transport tests. Started and stopped by the test.

Reports "port N" on descriptor 3 once it listens, then one line per notable
event ("closed /path" when a client drops a held stream).

Keys starting with "good" are accepted. The user message picks what a chat
answer does; the key picks what a model listing does.
"""

import json
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

REPORT_FD = 3
report_lock = threading.Lock()


def report(line):
    with report_lock:
        os.write(REPORT_FD, (line + "\n").encode())


def openai_delta(text):
    return "data: " + json.dumps({"id": "c1", "choices": [{"index": 0, "delta": {"content": text}}]}) + "\n\n"


def anthropic_delta(text):
    payload = {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}
    return "event: content_block_delta\ndata: " + json.dumps(payload) + "\n\n"


OPENAI_DONE = "data: [DONE]\n\n"
ANTHROPIC_START = ('event: message_start\ndata: {"type":"message_start","message":{"id":"msg_1"}}\n\n'
                   'event: content_block_start\ndata: {"type":"content_block_start","index":0}\n\n')
ANTHROPIC_STOP = ('event: content_block_stop\ndata: {"type":"content_block_stop","index":0}\n\n'
                  'event: message_stop\ndata: {"type":"message_stop"}\n\n')
OPENAI_ERROR = 'data: {"error":{"message":"The server had an error","type":"server_error"}}\n\n'
ANTHROPIC_ERROR = 'event: error\ndata: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}\n\n'

MODELS = ["m1", "m2", "m3", "m4", "m5"]
ANTHROPIC_PAGE = 2  # smaller than any limit asked for, so every page must be followed


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # --- helpers -------------------------------------------------------
    def is_anthropic(self):
        return "x-api-key" in self.headers

    def authorised(self):
        if self.is_anthropic():
            return self.headers["x-api-key"].startswith("good") and self.headers.get("anthropic-version") == "2023-06-01"
        auth = self.headers.get("Authorization", "")
        return auth.startswith("Bearer good")

    def send_plain(self, status, body, content_type="application/json", extra=None):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        self.wfile.flush()

    def chunk(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def end_chunks(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def cut(self):
        # Drop the connection in the middle of the body, without the last chunk.
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True

    def wait_for_client_close(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                try:
                    if not self.connection.recv(1):
                        return True
                except (OSError, ssl.SSLError):
                    return True
        return False

    # --- routes --------------------------------------------------------
    def redirected(self):
        path = urlsplit(self.path).path
        if path.startswith("/moved/"):
            self.send_plain(302, "", extra={"Location": self.path[len("/moved"):]})
            return True
        return False

    def do_GET(self):
        if self.redirected():
            return
        url = urlsplit(self.path)
        if not url.path.endswith("/models"):
            return self.send_plain(404, '{"error":"no such path"}')
        if not self.authorised():
            return self.send_plain(401, '{"error":{"message":"Invalid API key"}}')
        key = self.headers.get("x-api-key") or self.headers.get("Authorization", "")[len("Bearer "):]
        if key == "good-429":
            return self.send_plain(429, '{"error":{"message":"slow down"}}')
        if key == "good-500":
            return self.send_plain(500, "upstream exploded", content_type="text/plain")
        if key == "good-big":
            return self.send_plain(200, json.dumps({"data": [{"id": "m%d" % i} for i in range(200)]}))
        if not self.is_anthropic():
            return self.send_plain(200, json.dumps({"object": "list", "data": [{"id": m} for m in MODELS]}))
        query = parse_qs(url.query)
        after = query.get("after_id", [None])[0]
        start = MODELS.index(after) + 1 if after in MODELS else 0
        page = MODELS[start:start + ANTHROPIC_PAGE]
        more = start + ANTHROPIC_PAGE < len(MODELS)
        self.send_plain(200, json.dumps({"data": [{"id": m} for m in page], "has_more": more,
                                         "first_id": page[0], "last_id": page[-1]}))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        if self.redirected():
            return
        if not self.authorised():
            return self.send_plain(401, '{"error":{"message":"Invalid API key"}}')
        anthropic = urlsplit(self.path).path.endswith("/messages")
        if anthropic:
            scenario = body["messages"][0]["content"]
            ok = body.get("stream") is True and "system" in body and body.get("max_tokens") == 1024
        else:
            scenario = body["messages"][1]["content"]
            ok = body.get("stream") is True and body["messages"][0]["role"] == "system"
        if not ok:
            return self.send_plain(400, '{"error":"malformed request"}')
        delta = anthropic_delta if anthropic else openai_delta
        start = ANTHROPIC_START if anthropic else ""
        end = ANTHROPIC_STOP if anthropic else OPENAI_DONE

        if scenario == "rate":
            return self.send_plain(429, '{"error":{"message":"slow down"}}')
        if scenario == "boom":
            return self.send_plain(500, "upstream exploded", content_type="text/plain")
        if scenario == "json":
            return self.send_plain(200, '{"choices":[]}')

        if scenario == "mute":
            # The request arrived; no answer ever follows.
            report("received " + urlsplit(self.path).path)
            if self.wait_for_client_close(10):
                report("closed " + urlsplit(self.path).path)
            self.close_connection = True
            return

        if scenario == "early-hints":
            # An informational head before the answer's own.
            self.send_response_only(103)
            self.send_header("Link", "</style.css>; rel=preload")
            self.end_headers()
            self.wfile.flush()
            scenario = "hello"

        self.start_stream()
        if start:
            self.chunk(start)
        if scenario == "hello":
            self.chunk(delta("Hel"))
            self.chunk(delta("lo"))
            self.chunk(end)
            self.end_chunks()
        elif scenario == "slow":
            # Longer in total than the client's idle time-out, never idle that long.
            for word in ["one ", "two ", "three ", "four ", "five ", "six"]:
                self.chunk(delta(word))
                time.sleep(0.15)
            self.chunk(end)
            self.end_chunks()
        elif scenario == "stall":
            self.chunk(delta("only"))
            self.wait_for_client_close(10)
        elif scenario == "keep-alive":
            # One piece, then comments only: bytes keep coming, text never does.
            self.chunk(delta("only"))
            deadline = time.monotonic() + 10
            try:
                while time.monotonic() < deadline:
                    time.sleep(0.1)
                    self.chunk(": keep-alive\n\n")
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True
        elif scenario == "cut":
            self.chunk(delta("part"))
            self.cut()
        elif scenario == "no-marker":
            self.chunk(delta("whole?"))
            self.end_chunks()
        elif scenario == "error-event":
            self.chunk(delta("before"))
            self.chunk(ANTHROPIC_ERROR if anthropic else OPENAI_ERROR)
            self.end_chunks()
        elif scenario == "hold":
            self.chunk(delta("first"))
            if self.wait_for_client_close(10):
                report("closed " + urlsplit(self.path).path)
            self.close_connection = True
        else:
            self.chunk(delta("?"))
            self.chunk(end)
            self.end_chunks()


def main():
    cert = sys.argv[1] if len(sys.argv) > 2 else None
    key = sys.argv[2] if len(sys.argv) > 2 else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    report("port %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
