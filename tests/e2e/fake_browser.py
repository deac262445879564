#!/usr/bin/env python3
"""A stand-in for the browser that speaks the DevTools protocol on descriptors 3 and 4 (NUL-framed
JSON), answers every command with an empty result, and misbehaves as FAKE_BROWSER_MODE says:

  crash           the page's renderer crashes once the page is opened
  endless-picture a picture's data never ends
  stderr-flood    standard error is flooded while nothing ever loads
  large-picture   the first picture is larger than any message bound, later ones are small
"""

import base64
import json
import os
import sys
import threading
import zlib
import struct

MODE = os.environ.get("FAKE_BROWSER_MODE", "")
SESSION = "S1"
out = os.fdopen(4, "wb", buffering=0)
lock = threading.Lock()


def send(message):
    with lock:
        out.write(json.dumps(message).encode() + b"\0")


def event(method, params):
    send({"method": method, "params": params, "sessionId": SESSION})


def small_png():
    raw = b"".join(b"\0" + b"\x00\x80\xff" * 4 for _ in range(4))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


pictures = 0


def answer(message):
    global pictures
    method, n = message.get("method"), message["id"]
    result = {}
    if method == "Target.createTarget":
        result = {"targetId": "F1"}
    elif method == "Target.attachToTarget":
        result = {"sessionId": SESSION}
    elif method == "Page.navigate":
        send({"id": n, "result": {"frameId": "F1", "loaderId": "L1"}, "sessionId": SESSION})
        if MODE == "crash":
            event("Inspector.targetCrashed", {})
        elif MODE != "stderr-flood":
            event("Network.requestWillBeSent", {"requestId": "L1", "type": "Document", "timestamp": 1.0,
                                                "request": {"url": message["params"]["url"]}})
            event("Network.loadingFinished", {"requestId": "L1", "encodedDataLength": 10})
            event("Page.loadEventFired", {"timestamp": 1.5})
        return
    elif method == "Runtime.evaluate":
        result = {"result": {"type": "object", "value": {"title": "Fake", "url": "http://127.0.0.1/",
                                                          "width": 800, "height": 600}}}
    elif method == "Page.getLayoutMetrics":
        result = {"cssContentSize": {"x": 0, "y": 0, "width": 800, "height": 600}}
    elif method == "Page.captureScreenshot":
        pictures += 1
        if MODE == "endless-picture":
            with lock:
                out.write(b'{"id":%d,"result":{"data":"' % n)
                block = b"A" * 65536
                while True:
                    out.write(block)
        if MODE == "large-picture" and pictures == 1:
            with lock:
                out.write(b'{"id":%d,"result":{"data":"' % n + b"A" * (9 * 1024 * 1024) + b'"},"sessionId":"S1"}\0')
            return
        result = {"data": base64.b64encode(small_png()).decode()}
    send({"id": n, "result": result, **({"sessionId": message["sessionId"]} if "sessionId" in message else {})})


def flood():
    line = b"[0101/000000.000000:ERROR:fake.cc(1)] " + b"x" * 200 + b"\n"
    while True:
        os.write(2, line * 256)


if MODE == "stderr-flood":
    threading.Thread(target=flood, daemon=True).start()

inp = os.fdopen(3, "rb", buffering=0)
buf = b""
while True:
    chunk = inp.read(65536)
    if not chunk:
        sys.exit(0)
    buf += chunk
    while b"\0" in buf:
        text, buf = buf.split(b"\0", 1)
        answer(json.loads(text))
