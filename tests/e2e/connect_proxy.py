"""A forward proxy for HTTPS on 127.0.0.1, as the program meets one on a corporate network: it
answers CONNECT and then relays bytes both ways. Python standard library only.

Every name under `.invalid` (which resolves nowhere) and every loopback name is tunnelled to
127.0.0.1, so a test can give its TLS stand-in a name of its own; any other name is refused, so
nothing ever leaves the machine. A mode makes the proxy refuse every tunnel (403) or close the
connection as soon as the request is in. Each CONNECT is recorded as (target, headers)."""

import select
import socket
import socketserver
import threading

LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}


def _read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def _relay(a, b):
    pair = {a: b, b: a}
    while True:
        ready, _, _ = select.select(list(pair), [], [], 30)
        if not ready:
            return
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            try:
                pair[s].sendall(data)
            except OSError:
                return


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server.proxy
        conn = self.request
        head = _read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        words = lines[0].split()
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]
                   if ":" in line]
        with proxy.lock:
            proxy.requests.append((" ".join(words[1:2]), headers))
        if proxy.mode == "close":
            return
        if len(words) != 3 or words[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if proxy.mode == "refuse":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 7\r\nConnection: close\r\n\r\nrefused")
            return
        host, _, port = words[1].rpartition(":")
        if not (host.endswith(".invalid") or host in LOOPBACK) or not port.isdigit():
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            upstream.settimeout(None)
            # The block a real proxy sends: a status line of its own and headers that are not
            # the service's.
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n"
                         b"Proxy-Agent: folivane-test-proxy\r\n\r\n")
            _relay(conn, upstream)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ConnectProxy:
    """proxy = ConnectProxy(mode="tunnel" | "refuse" | "close").start(); proxy.url; proxy.stop()"""

    def __init__(self, mode="tunnel"):
        self.mode = mode
        self.requests = []
        self.lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.proxy = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
