#!/usr/bin/env python3
"""Writes the inputs of the check benchmarks into a folder:
tree/  20,000 small files spread over 200 nested folders (20 chains of 10 levels), with an index.html
page/index.html  a page of exactly 10 MiB, dense with tags and references
repeated/NAME-10.html and repeated/NAME-1.html  pages of 10 MiB and 1 MiB made of one prefix of a
  pattern repeated over and over: each place where the prefix begins is a candidate that the
  analysis must settle with a bounded amount of work, or the time grows with the square of the
  size."""

import os
import sys

PAGE_BYTES = 10 * 1024 * 1024


def tree(root):
    for top in range(20):
        folder = os.path.join(root, f"part{top:02}")
        for level in range(10):
            folder = os.path.join(folder, f"level{level}")
            os.makedirs(folder)
            for n in range(100):
                with open(os.path.join(folder, f"file{n:03}.css"), "w") as f:
                    f.write(f"/* {top} {level} {n} */ .c{n} {{ color: #{n:06x}; }}\n")
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("<!doctype html><title>Tree</title><p>Many files.</p>\n")


def page(path):
    origins = ["https://cdn.example.com", "https://static.example.org", "https://img.example.net"]
    parts = ["<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Dense page</title>\n"
             "<style>@import \"css/base.css\"; body { background: url(img/bg.png); }</style>\n"
             "</head><body>\n"]
    size = len(parts[0])
    i = 0
    while True:
        row = (f"<div class=\"row r{i}\" data-i=\"{i}\"><img src=\"img/p{i % 500}.png\" alt=\"Item {i}\">"
               f"<a href=\"items/{i}.html\">Item {i}</a>"
               f"<link rel=\"preload\" href=\"css/s{i % 50}.css\">"
               f"<span style=\"background:url('img/b{i % 40}.png')\">{i}</span></div>\n")
        if i % 1000 == 0:
            origin = origins[(i // 1000) % len(origins)]
            row += (f"<script src=\"{origin}/lib{i}.js\"></script>"
                    f"<img src=\"http://legacy.example.com/i{i}.gif\">\n")
        if size + len(row) > PAGE_BYTES - 64:
            break
        parts.append(row)
        size += len(row)
        i += 1
    tail = "</body></html>\n"
    parts.append("<!--" + "x" * (PAGE_BYTES - size - len(tail) - 8) + "-->\n" + tail)
    data = "".join(parts).encode()
    assert len(data) == PAGE_BYTES, len(data)
    with open(path, "wb") as f:
        f.write(data)


# Name -> prefix. Tags opened and never closed, attributes and quotes left open, and the start of
# every literal the page patterns need, each without the rest of its pattern.
REPEATED = {
    "lt": "<",
    "open-tag": "<a",
    "tag": "<p>",
    "open-quote": "<a src='",
    "attribute": " src='",
    "title": "<title>",
    "form": "<formula",
    "frame": "<iframe",
    "import": "@import ",
    "import-url": "@import url(",
    "url": "url(",
    "url-http": "url(http",
    "fetch": "fetch( '",
    "new": "new ",
    "websocket": "new WebSocket ",
    "navigator": "navigator.",
}


def repeated(folder):
    os.makedirs(folder)
    for name, prefix in REPEATED.items():
        for mib in (1, 10):
            size = mib * 1024 * 1024
            data = (prefix * (size // len(prefix) + 1))[:size]
            if name == "attribute":  # all in one tag
                data = "<a" + data[2:-1] + ">"
            with open(os.path.join(folder, f"{name}-{mib}.html"), "w") as f:
                f.write(data)


def main():
    out = sys.argv[1]
    tree(os.path.join(out, "tree"))
    os.makedirs(os.path.join(out, "page"))
    page(os.path.join(out, "page", "index.html"))
    repeated(os.path.join(out, "repeated"))


if __name__ == "__main__":
    main()
