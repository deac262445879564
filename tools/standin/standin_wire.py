"""Wire-level helpers of the stand-in: chunked bodies, header parameters, multipart."""

import re

_HEX = re.compile(rb"[0-9A-Fa-f]{1,15}")


class BodyError(Exception):
    """The request body could not be read; status is the answer to give."""

    def __init__(self, status, message, partial=b""):
        super().__init__(message)
        self.status = status
        self.message = message
        self.partial = partial


def read_exact(rfile, n, prefix=b""):
    """Read exactly n bytes or raise BodyError(400) with what arrived."""
    buf = bytearray()
    while len(buf) < n:
        piece = rfile.read(min(n - len(buf), 1 << 20))
        if not piece:
            raise BodyError(400, "Request body ended early", bytes(prefix) + bytes(buf))
        buf += piece
    return bytes(buf)


def read_chunked(rfile, limit):
    """Decode a chunked body from rfile. Returns (body, trailers)."""
    body = bytearray()
    while True:
        line = rfile.readline(4098)
        if not line:
            raise BodyError(400, "Chunked body ended before its last chunk", bytes(body))
        if not line.endswith(b"\n"):
            raise BodyError(400, "Chunk size line too long", bytes(body))
        size_text = line.split(b";", 1)[0].strip()
        if not _HEX.fullmatch(size_text):
            raise BodyError(400, "Malformed chunk size", bytes(body))
        size = int(size_text, 16)
        if size == 0:
            break
        if len(body) + size > limit:
            raise BodyError(413, "Request body too large", bytes(body))
        body += read_exact(rfile, size, body)
        end = rfile.readline(3)
        if end not in (b"\r\n", b"\n"):
            raise BodyError(400, "Chunk data not followed by CRLF", bytes(body))
    trailers = []
    while True:
        line = rfile.readline(65537)
        if not line:
            raise BodyError(400, "Chunked body ended inside its trailer", bytes(body))
        if line in (b"\r\n", b"\n"):
            break
        if len(trailers) >= 100:
            raise BodyError(400, "Too many trailer fields", bytes(body))
        name, sep, value = line.decode("latin-1").partition(":")
        if not sep:
            raise BodyError(400, "Malformed trailer field", bytes(body))
        trailers.append([name.strip(), value.strip()])
    return bytes(body), trailers


def parse_params(value):
    """Split 'token; a=b; c="d\\"e"' into ('token', {'a': 'b', 'c': 'd"e'}).

    Parameter names are lower-cased; quoted values may hold ';' and backslash escapes.
    Raises ValueError on an unterminated quoted string.
    """
    i, n = 0, len(value)
    j = value.find(";")
    token = (value if j < 0 else value[:j]).strip().lower()
    i = n if j < 0 else j
    params = {}
    while i < n:
        i += 1  # past ';'
        while i < n and value[i] in " \t":
            i += 1
        start = i
        while i < n and value[i] not in "=;":
            i += 1
        name = value[start:i].strip().lower()
        val = ""
        if i < n and value[i] == "=":
            i += 1
            while i < n and value[i] in " \t":
                i += 1
            if i < n and value[i] == '"':
                i += 1
                out = []
                while True:
                    if i >= n:
                        raise ValueError("unterminated quoted string")
                    c = value[i]
                    if c == "\\" and i + 1 < n:
                        out.append(value[i + 1])
                        i += 2
                    elif c == '"':
                        i += 1
                        break
                    else:
                        out.append(c)
                        i += 1
                val = "".join(out)
                while i < n and value[i] != ";":
                    i += 1
            else:
                start = i
                while i < n and value[i] != ";":
                    i += 1
                val = value[start:i].strip()
        if name:
            params[name] = val
    return token, params


class MultipartError(ValueError):
    pass


def _decode_ext(value):
    # RFC 5987: charset'lang'percent-encoded
    from urllib.parse import unquote
    charset, _, rest = value.partition("'")
    _, _, encoded = rest.partition("'")
    try:
        return unquote(encoded, encoding=charset or "utf-8", errors="strict")
    except (LookupError, UnicodeDecodeError):
        return None


def parse_multipart(body, content_type):
    """Parse a multipart/form-data body. Returns a list of part dicts:
    name, filename, content_type, headers ([[name, value]]), body (bytes)."""
    try:
        mime, params = parse_params(content_type or "")
    except ValueError as e:
        raise MultipartError(f"Malformed Content-Type: {e}")
    if mime != "multipart/form-data":
        raise MultipartError("Expected a multipart/form-data body")
    boundary = params.get("boundary", "")
    if not boundary or len(boundary) > 200:
        raise MultipartError("Missing or invalid multipart boundary")
    delim = b"--" + boundary.encode("latin-1", "replace")
    if body.startswith(delim):
        pos = len(delim)
    else:
        i = body.find(b"\r\n" + delim)
        if i < 0:
            raise MultipartError("Multipart boundary not found in body")
        pos = i + 2 + len(delim)
    parts = []
    while True:
        if pos >= len(body):
            raise MultipartError("Missing closing multipart boundary")
        if body.startswith(b"--", pos):
            return parts
        while pos < len(body) and body[pos] in b" \t":
            pos += 1
        if not body.startswith(b"\r\n", pos):
            raise MultipartError("Malformed multipart boundary line")
        pos += 2
        if body.startswith(b"\r\n", pos):
            block, pos = b"", pos + 2
        else:
            end = body.find(b"\r\n\r\n", pos)
            if end < 0:
                raise MultipartError("Unterminated part headers")
            block, pos = body[pos:end], end + 4
        nxt = body.find(b"\r\n" + delim, pos)
        if nxt < 0:
            raise MultipartError("Missing closing multipart boundary")
        content = body[pos:nxt]
        pos = nxt + 2 + len(delim)
        headers = []
        for raw in block.split(b"\r\n"):
            text = raw.decode("utf-8", "replace")
            if text[:1] in (" ", "\t") and headers:
                headers[-1][1] += " " + text.strip()
                continue
            name, sep, value = text.partition(":")
            if not sep or not name.strip():
                raise MultipartError("Malformed part header")
            headers.append([name.strip(), value.strip()])
        disposition = next((v for k, v in headers if k.lower() == "content-disposition"), None)
        if disposition is None:
            raise MultipartError("Part without Content-Disposition")
        try:
            kind, dparams = parse_params(disposition)
        except ValueError as e:
            raise MultipartError(f"Malformed Content-Disposition: {e}")
        if kind != "form-data" or "name" not in dparams:
            raise MultipartError("Part is not form-data with a name")
        filename = dparams.get("filename")
        if "filename*" in dparams:
            filename = _decode_ext(dparams["filename*"]) or filename
        ctype = next((v for k, v in headers if k.lower() == "content-type"), None)
        parts.append({
            "name": dparams["name"],
            "filename": filename,
            "content_type": ctype,
            "headers": headers,
            "body": content,
        })
