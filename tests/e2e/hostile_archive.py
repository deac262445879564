"""A fake service whose stored versions are hostile archives, streamed without end or with
huge headers: what diff must read within its bounds. Loopback only."""

import http.server
import json
import tarfile
import threading
import time

DOC = "doc_hostile"
LIMITS = {"files": 100, "document_bytes": 10485760}


def member(name, data):
    """One file of a pax archive: its headers and its data, padded."""
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info.tobuf(format=tarfile.PAX_FORMAT) + data + b"\0" * (-len(data) % 512)


def endless_files():
    """Files of 64 KiB, one after another, for ever."""
    data = b"x" * 65536
    i = 0
    while True:
        yield member(f"f{i:07}.txt", data)
        i += 1


def endless_names():
    """Entries whose pax headers name them with 60,000 bytes, for ever."""
    i = 0
    while True:
        yield member(f"{i:07}" + "n" * 60000, b"x")
        i += 1


def many_entries(count=100000):
    """`count` files of one byte each, then the end of the archive."""
    for i in range(count):
        yield member(f"e{i:06}.txt", b"x")
    yield b"\0" * 10240


def trickle(pause=0.02):
    """Files of 4 KiB, one every `pause` seconds, for ever."""
    data = b"t" * 4096
    i = 0
    while True:
        yield member(f"t{i:07}.txt", data)
        i += 1
        time.sleep(pause)


def small():
    """An honest archive: the entry page alone (the reference of the measurements)."""
    yield member("index.html", b"<!doctype html><title>t</title>")
    yield b"\0" * 10240


def random_lines(seed, size=4 << 20):
    """`size` bytes of lines that are "a" or "b" at random: a worst case of a line difference."""
    import random

    rng = random.Random(seed)
    return b"".join(rng.choice((b"a\n", b"b\n")) for _ in range(size // 2))


def random_texts(version):
    """The entry page and 4 MiB of random lines, other ones in each version."""
    yield member("index.html", b"<!doctype html><title>t</title>")
    yield member("big.txt", random_lines(int(version)))
    yield b"\0" * 10240


ARCHIVES = {"endless": endless_files, "names": endless_names, "entries": many_entries,
            "trickle": trickle, "small": small, "texts": random_texts}


class HostileService:
    """Answers the few requests diff makes; every version's archive is `ARCHIVES[kind]`.
    `streams` records each archive answer: {"started", "ended", "bytes", "dropped"}, where
    "ended" is when the client stopped reading (or the archive ended) and "dropped" whether the
    client went away before the end."""

    def __init__(self, kind):
        self.kind = kind
        self.streams = []
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                owner.requests.append((path, query))
                if path == "/v1/limits":
                    return self.json(LIMITS)
                if path == f"/v1/documents/{DOC}":
                    return self.json({"document": {"id": DOC, "current_version": 2}})
                if path == f"/v1/documents/{DOC}/bundle":
                    return self.archive(query)
                self.json({"error": {"code": "not_found", "message": "No such thing"}}, 404)

            def json(self, body, status=200):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def archive(self, query):
                record = {"started": time.monotonic(), "ended": None, "bytes": 0,
                          "dropped": False}
                owner.streams.append(record)
                self.send_response(200)
                self.send_header("Content-Type", "application/x-tar")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    make = ARCHIVES[owner.kind]
                    if owner.kind == "texts":
                        version = dict(p.split("=", 1) for p in query.split("&"))["version"]
                        make = lambda: random_texts(version)  # noqa: E731
                    for piece in make():
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        record["bytes"] += len(piece)
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                except OSError:
                    record["dropped"] = True
                    self.close_connection = True
                record["ended"] = time.monotonic()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def wait_ended(self, timeout):
        """The record of the latest archive answer once it ended (at most `timeout` seconds)."""
        deadline = time.monotonic() + timeout
        while self.streams[-1]["ended"] is None:
            assert time.monotonic() < deadline, self.streams[-1]
            time.sleep(0.01)
        return self.streams[-1]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

