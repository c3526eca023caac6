#!/usr/bin/env python3
"""Reads the text chunks of a PNG file on its own (struct and zlib only), so tests can check
what the programs write without trusting the code that wrote it. Prints one JSON object:
{"chunks": [types in order], "texts": {key: [texts under that key, in order]}}.
Exits 1 with a message when the file is no well-formed PNG (signature, lengths, CRCs, IEND)."""
import json
import struct
import sys
import zlib


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG signature")
    pos, chunks, texts = 8, [], {}
    while pos < len(data):
        if pos + 8 > len(data):
            sys.exit("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            sys.exit("bad CRC in " + kind.decode("latin-1"))
        kind = kind.decode("latin-1")
        chunks.append(kind)
        if kind == "tEXt":
            key, text = body.split(b"\0", 1)
            texts.setdefault(key.decode("latin-1"), []).append(text.decode("latin-1"))
        elif kind == "zTXt":
            key, rest = body.split(b"\0", 1)
            texts.setdefault(key.decode("latin-1"), []).append(zlib.decompress(rest[1:]).decode("latin-1"))
        elif kind == "iTXt":
            key, rest = body.split(b"\0", 1)
            compressed, _method = rest[0], rest[1]
            _lang, rest = rest[2:].split(b"\0", 1)
            _translated, text = rest.split(b"\0", 1)
            if compressed:
                text = zlib.decompress(text)
            texts.setdefault(key.decode("latin-1"), []).append(text.decode("utf-8"))
        pos += 12 + length
        if kind == "IEND":
            break
    if not chunks or chunks[0] != "IHDR" or chunks[-1] != "IEND":
        sys.exit("chunks out of order")
    json.dump({"chunks": chunks, "texts": texts}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
