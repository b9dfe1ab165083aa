#!/usr/bin/env python3
"""Writes the example firmware image examples/example-fw.rom (40 KB).

Bytes 0-255 are the configuration table: back-door open, subsystem vendor and
subsystem IDs, back-door close, the end marker 0x55AA55AA, then 0xFF up to
offset 255. The rest is deterministic filler standing in for the firmware,
with an erased-looking run and a zero run so both kinds of bytes are written.
"""
import struct
import sys

SIZE = 40 * 1024
ENTRIES = [(0x00EC, 0x0007), (0x002C, 0x1F45), (0x002E, 0x4512), (0x00EC, 0x0003)]


def image():
    out = bytearray()
    for address, value in ENTRIES:
        out += struct.pack("<HH", value, address)
    out += struct.pack("<I", 0x55AA55AA)
    out += b"\xff" * (256 - len(out))
    x = 0x4512
    while len(out) < SIZE:
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(x >> 24)
    out[0x6000:0x6400] = b"\xff" * 0x400
    out[0x7000:0x7100] = b"\x00" * 0x100
    return bytes(out)


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "examples/example-fw.rom"
    with open(path, "wb") as f:
        f.write(image())
