"""A loopback HTTP proxy that only tunnels (CONNECT), for the transport tests.
Started and stopped by the test.

Usage: connect_proxy.py [USER:PASSWORD]. With credentials, a CONNECT without
the matching Proxy-Authorization header is answered 407. Tunnels go to
127.0.0.1 only; anything else is refused with 403.

Reports "port N" on descriptor 3 once it listens, then "tunnel HOST:PORT" for
each tunnel it opens and "refused STATUS" for each CONNECT it turns down.
"""

import base64
import os
import select
import socket
import socketserver
import sys
import threading

REPORT_FD = 3
report_lock = threading.Lock()
credentials = sys.argv[1] if len(sys.argv) > 1 else None


def report(line):
    with report_lock:
        os.write(REPORT_FD, (line + "\n").encode())


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(4096)
        if not piece:
            return None, b""
        data += piece
        if len(data) > 65536:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def refuse(connection, status, reason, extra=""):
    body = reason.encode()
    connection.sendall(("HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n"
                        % (status, reason, extra, len(body))).encode() + body)
    report("refused %d" % status)


class Tunnel(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        lines, rest = read_head(client)
        if not lines:
            return
        parts = lines[0].split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            return refuse(client, 405, "Method Not Allowed")
        target = parts[1]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if credentials is not None:
            expected = "Basic " + base64.b64encode(credentials.encode()).decode()
            if headers.get("proxy-authorization") != expected:
                return refuse(client, 407, "Proxy Authentication Required",
                              'Proxy-Authenticate: Basic realm="test"\r\n')
        host, _, port = target.rpartition(":")
        if host != "127.0.0.1":
            return refuse(client, 403, "Forbidden")
        try:
            upstream = socket.create_connection((host, int(port)))
        except OSError:
            return refuse(client, 502, "Bad Gateway")
        report("tunnel " + target)
        # The reply carries a header of its own: a client that took it for
        # the provider's answer would see it.
        client.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: loopback-test-proxy\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [])
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Tunnel)
    report("port %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
