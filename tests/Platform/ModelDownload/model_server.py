#!/usr/bin/env python3
"""A loopback HTTP server for the model download tests.

Serves the files of one folder; the first path component picks the behaviour:
  /files/NAME           the file, with Content-Length
  /truncate/NAME        full Content-Length, then half the bytes and a closed connection
  /nolength/NAME        half the bytes without Content-Length, then a closed connection
  /error/NAME           500
  /redirect-http/NAME   302 to this server's plain-http /files/NAME
  /slow/NAME            the file in 4 KiB pieces, 50 ms apart
  /stall/NAME           full Content-Length, the first 4 KiB, then nothing until the client goes

Usage: model_server.py FOLDER REPORT_FD [CERT KEY]. Listens on 127.0.0.1 on a
free port (TLS with the given certificate and key when they are given) and
writes the port number and a newline to REPORT_FD. Runs until terminated.
"""

import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if len(parts) != 2 or "/" in parts[1] or parts[1].startswith("."):
            self.send_error(404)
            return
        mode, name = parts
        path = os.path.join(self.server.folder, name)
        if mode == "error":
            self.send_error(500)
            return
        if mode == "redirect-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/files/%s" % (self.server.server_port, name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        if mode == "files":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif mode == "truncate":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
        elif mode == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
        elif mode == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
                self.wfile.flush()
                time.sleep(0.05)
        elif mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:4096])
            self.wfile.flush()
            # A zero-length send would not notice a closed connection; reading does.
            self.connection.settimeout(None)
            self.rfile.read(1)
            self.close_connection = True
        else:
            self.send_error(404)


def main():
    folder, report_fd = sys.argv[1], int(sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    if len(sys.argv) == 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    os.write(report_fd, b"%d\n" % server.server_port)
    os.close(report_fd)
    server.serve_forever()


if __name__ == "__main__":
    main()
