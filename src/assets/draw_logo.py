#!/usr/bin/env python3
"""Draws the program's images: the full logo and the two tray icons.

A shield in a blue-to-cyan gradient with a padlock inside it, rendered with 4x4
supersampling and written as 8-bit RGBA PNG files using only the standard library.
Run from this folder: python3 draw_logo.py
"""
import math
import struct
import zlib

BLUE = (37, 99, 235)
CYAN = (34, 211, 238)
WHITE = (255, 255, 255)
GREEN = (34, 197, 94)
RING = (15, 23, 42)
SS = 4  # samples per pixel along each axis
# One unit of v is this many units of u, so that circles stay round.
ASPECT = 2 / 0.886


def shield(u, v, inset=0.0):
    """Inside the shield outline; u in [-1, 1] across, v in [0, 1] down."""
    top = 0.04 + 0.06 * u * u + inset
    if v < top:
        return False
    t = (v - 0.45) / (0.52 - inset * 1.3)
    if t >= 1.0:
        return False
    half = 0.92 - inset
    if t > 0:
        half *= math.cos(t * math.pi / 2) ** 0.75
    return abs(u) <= half


def rounded_rect(u, v, u0, v0, u1, v1, r):
    if not (u0 <= u <= u1 and v0 <= v <= v1):
        return False
    cu = min(max(u, u0 + r), u1 - r)
    cv = min(max(v, v0 + r), v1 - r)
    return (u - cu) ** 2 + (v - cv) ** 2 <= r * r


def padlock(u, v):
    """The padlock: body with a keyhole cut out, and its shackle."""
    if rounded_rect(u, v, -0.40, 0.44, 0.40, 0.78, 0.07):
        keyhole = math.hypot(u, (v - 0.57) * ASPECT) <= 0.09 or (
            0.57 <= v <= 0.69 and abs(u) <= 0.035 + 0.25 * (v - 0.57))
        return not keyhole
    d = math.hypot(u, (v - 0.44) * ASPECT)
    if v <= 0.44 and 0.19 <= d <= 0.31:
        return True
    return 0.44 <= v <= 0.47 and 0.19 <= abs(u) <= 0.31


def gradient(u, v):
    t = min(max((v + (u + 1) * 0.25) / 1.5, 0.0), 1.0)
    return tuple(round(a + (b - a) * t) for a, b in zip(BLUE, CYAN))


def render(width, height, box, sample):
    """box: (left, top, shield width, shield height) in pixels; sample(u, v, x, y) ->
    an RGB colour or None for transparent."""
    left, top, sw, sh = box
    rows = []
    for y in range(height):
        row = bytearray([0])  # filter type 0
        for x in range(width):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    px = x + (sx + 0.5) / SS
                    py = y + (sy + 0.5) / SS
                    u = (px - left) / (sw / 2) - 1
                    v = (py - top) / sh
                    c = sample(u, v, px / width, py / height)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (SS * SS)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def write_png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = zlib.compress(b"".join(rows), 9)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) +
                chunk(b"IEND", b""))


def full_logo(u, v, _x, _y):
    if not shield(u, v):
        return None
    return WHITE if padlock(u, v) else gradient(u, v)


def tray(connected):
    def sample(u, v, x, y):
        if connected:
            d = math.hypot(x - 0.78, y - 0.80)
            if d <= 0.17:
                return GREEN if d <= 0.125 else RING
        outline = shield(u, v) and not shield(u, v, inset=0.13)
        if outline or padlock(u, v):
            return gradient(u, v)
        return None
    return sample


def main():
    size = 256
    sh = size * 0.92
    sw = sh * 0.886
    write_png("logo_full.png", size, size,
              render(size, size, ((size - sw) / 2, size * 0.04, sw, sh), full_logo))
    # The tray icons keep the shield's own proportions (width : height = 0.886).
    w, h = 64, 72
    for name, connected in (("tray_disconnected.png", False), ("tray_connected.png", True)):
        write_png(name, w, h, render(w, h, (1, 1, w - 2, h - 2), tray(connected)))


if __name__ == "__main__":
    main()
