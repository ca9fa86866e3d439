"""The NuGet package's icon, drawn here: icon.py OUTPUT writes a 128x128
PNG, a clock signal (three pulses of a square wave) in white on a blue
rounded square. The same bytes from every run."""

import struct
import sys
import zlib

SIZE = 128
RADIUS = 24                       # of the square's corners
BLUE = (0x1F, 0x4E, 0x8C, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)
CLEAR = (0, 0, 0, 0)
STROKE = 8                        # the wave's width, in pixels
HIGH, LOW = 36, 92                # the wave's two levels (rows)
EDGES = [16, 36, 56, 76, 96, 112]  # where it rises or falls (columns)


def inside_square(x, y):
    # Distance from the nearest corner's centre, where a corner rounds.
    cx = min(max(x, RADIUS), SIZE - 1 - RADIUS)
    cy = min(max(y, RADIUS), SIZE - 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def on_wave(x, y):
    half = STROKE // 2
    level = LOW
    start = EDGES[0]
    if x < start - half or x > EDGES[-1] + half:
        return False
    for number, edge in enumerate(EDGES):
        # A vertical stroke at each edge, joining the two levels.
        if abs(x - edge) <= half and HIGH - half <= y <= LOW + half:
            return True
        # The level before this edge: low first, then turn by turn.
        if start - half <= x <= edge and abs(y - level) <= half:
            return True
        level = HIGH if level == LOW else LOW
        start = edge
    return False


def pixel(x, y):
    if not inside_square(x, y):
        return CLEAR
    return WHITE if on_wave(x, y) else BLUE


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png():
    rows = b"".join(
        b"\0" + bytes(value for x in range(SIZE) for value in pixel(x, y))
        for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as output:
        output.write(png())
