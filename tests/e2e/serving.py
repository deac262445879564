"""A `folivane serve` process seen from outside: its URL, its reports as they come, requests
with any Host header or raw bytes, and its end. Shared by the black-box and the browser tests."""

import http.client
import json
import os
import pty
import selectors
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def binary():
    return os.environ.get("FOLIVANE_BIN", os.path.join(ROOT, "build", "dev", "folivane"))


def wait_for(predicate, timeout=10, pause=0.02):
    """Whether `predicate` holds within `timeout` seconds, asked every `pause` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(pause)
    return predicate()


class Serving:
    """One `folivane serve` process: its URL, its standard output lines after the URL (the JSON
    reports) and its standard error, read as they come."""

    def __init__(self, args, tmp_path, env=None, tty=False):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
             "XDG_CONFIG_HOME": str(tmp_path / "xdg"), "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                e[name] = os.environ[name]
        e.update(env or {})
        self.out_lines, self.err_text = [], ""
        self._lock = threading.Lock()
        master = None
        stdout = subprocess.PIPE
        if tty:
            master, slave = pty.openpty()
            stdout = slave
        self.proc = subprocess.Popen([binary(), "serve", *args], stdout=stdout,
                                     stderr=subprocess.PIPE, env=e, cwd=tmp_path)
        if tty:
            os.close(slave)
            self._out = os.fdopen(master, "rb", buffering=0)
        else:
            self._out = self.proc.stdout
        self._threads = [threading.Thread(target=self._read_err, daemon=True)]
        self._threads[0].start()
        self.url = None
        first = self._readline(self._out, 30)
        if first is None:
            return
        text = first.decode().strip()
        self.url = text if tty else json.loads(text)["url"]
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.port, self.prefix = parsed.hostname, parsed.port, parsed.path
        t = threading.Thread(target=self._read_out, daemon=True)
        t.start()
        self._threads.append(t)

    @staticmethod
    def _readline(stream, timeout):
        sel = selectors.DefaultSelector()
        sel.register(stream, selectors.EVENT_READ)
        line, deadline = b"", time.monotonic() + timeout
        while not line.endswith(b"\n"):
            if not sel.select(max(0, deadline - time.monotonic())):
                return None
            chunk = os.read(stream.fileno(), 1)
            if not chunk:
                return line or None
            line += chunk
        return line

    def _read_out(self):
        while True:
            try:
                line = self._out.readline()
            except OSError:  # the terminal closed
                return
            if not line:
                return
            with self._lock:
                self.out_lines.append(line.decode())

    def _read_err(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self._lock:
                self.err_text += line.decode()

    def reports(self):
        with self._lock:
            return [json.loads(line) for line in self.out_lines]

    def stderr(self):
        with self._lock:
            return self.err_text

    def wait_for(self, predicate, timeout=10):
        return wait_for(predicate, timeout)

    def request(self, path, method="GET", host=None, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host if host is not None else f"127.0.0.1:{self.port}")
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data

    def raw(self, data):
        """Sends raw bytes; returns the status code and the answer (0 and nothing when the server
        closed the connection without one)."""
        answer = b""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                s.sendall(data)
                while chunk := s.recv(65536):
                    answer += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
        if not answer:
            return 0, b""
        return int(answer.split(b" ", 2)[1]), answer

    def answers(self, path):
        """Whether a GET of the path is answered 200 (False when the connection fails)."""
        try:
            return self.request(path)[0] == 200
        except OSError:
            return False

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)
        return code
