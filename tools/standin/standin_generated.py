"""Large generated versions: files whose bytes are made on demand from their name, so that a
version of any size can be stored and streamed as an archive without being held in memory. The
benchmark of `diff` writes the same files to disk with `write_generated`."""

import io
import tarfile

PAGE = b"<!doctype html><title>Generated</title>\n<h1>Generated version</h1>\n"
PIECE = 65536


class GeneratedFile:
    """The bytes of one generated file: a 64 KiB block made from the file's number, repeated."""

    def __init__(self, number, size):
        self.number, self.size = number, size
        line = b"%010d generated file of a large version\n" % number
        self.block = (line * (PIECE // len(line) + 1))[:PIECE]

    def __len__(self):
        return self.size

    def chunks(self):
        left = self.size
        while left > 0:
            yield self.block[:min(left, PIECE)]
            left -= PIECE

    def __bytes__(self):
        return b"".join(self.chunks())

    # The rest of the stand-in treats file contents as bytes; a generated file is compared and
    # decoded only as the page it never is.
    def __eq__(self, other):
        return isinstance(other, GeneratedFile) and (self.number, self.size) == (other.number, other.size)

    def __hash__(self):
        return hash((self.number, self.size))


def generated_files(files, file_bytes):
    """{rel: bytes or GeneratedFile}: the entry page and `files` generated media files."""
    out = {"index.html": PAGE}
    for i in range(files):
        out[f"media/clip-{i:04d}.mp4"] = GeneratedFile(i, file_bytes)
    return out


def write_generated(folder, files, file_bytes):
    """Writes the same files below `folder`, piece by piece."""
    import pathlib
    root = pathlib.Path(folder)
    for rel, data in generated_files(files, file_bytes).items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as f:
            for piece in (data.chunks() if isinstance(data, GeneratedFile) else [data]):
                f.write(piece)


def tar_size(files, mtime):
    """The length of the archive `tar_stream` makes."""
    return sum(len(h) + len(d) + pad for h, d, pad in _entries(files, mtime)) + 1024


def _entries(files, mtime):
    for rel in sorted(files):
        data = files[rel]
        info = tarfile.TarInfo(rel)
        info.size, info.mode, info.mtime = len(data), 0o644, int(mtime)
        info.uname = info.gname = "folivane"
        yield info.tobuf(format=tarfile.PAX_FORMAT), data, (-len(data)) % 512


def tar_stream(files, mtime):
    """The archive of the files, piece by piece: the same bytes tarfile would write, without the
    final padding to a whole record."""
    for header, data, pad in _entries(files, mtime):
        yield header
        if isinstance(data, GeneratedFile):
            yield from data.chunks()
        elif data:
            yield data
        if pad:
            yield b"\0" * pad
    yield b"\0" * 1024


def is_generated(files):
    return any(isinstance(d, GeneratedFile) for d in files.values())


def archive_bytes(files, mtime):
    """The whole archive in memory (small versions)."""
    buf = io.BytesIO()
    for piece in tar_stream(files, mtime):
        buf.write(piece)
    return buf.getvalue()
