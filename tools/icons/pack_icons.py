#!/usr/bin/env python3
"""Writes an ICO or ICNS file whose images are the given PNG files, unchanged.

    pack_icons.py ico OUT.ico A.png B.png ...   (images in the order given)
    pack_icons.py icns OUT.icns A.png B.png ... (128, 256, 512 or 1024 pixels)
"""
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def write_ico(out, pngs):
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, images = b"", b""
    for data in pngs:
        w, h = png_size(data)
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    out.write(header + entries + images)


ICNS_TYPES = {128: b"ic07", 256: b"ic08", 512: b"ic09", 1024: b"ic10"}


def write_icns(out, pngs):
    body = b""
    for data in pngs:
        w, _ = png_size(data)
        body += ICNS_TYPES[w] + struct.pack(">I", 8 + len(data)) + data
    out.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main():
    kind, target, *sources = sys.argv[1:]
    pngs = [open(p, "rb").read() for p in sources]
    with open(target, "wb") as out:
        (write_ico if kind == "ico" else write_icns)(out, pngs)


main()
