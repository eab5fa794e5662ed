#!/usr/bin/env python3
"""Draws each song's loudness every 3 s beside a tracker song from elsewhere, as one PNG.

    scripts/song-loudness-picture.py BUILD_DIR OTHER.xm OUT.png

BUILD_DIR holds bin/song-curve and disk/*.xm. OTHER.xm is any XM module (a game's music from a
Debian package, say): it is only measured, and nothing of it is kept but its curve. One panel a
song, top to bottom: the intro, Your Eyes, Eastern, On the Night, Weeping, Shadows, Images. In
each, blue is the song and grey the other module, 0 to 270 s across (a light line every 30 s),
-40 to -5 LUFS up (a light line every 5 LU, a darker one at -15); the song's figures are printed
by the script.
"""
import struct
import subprocess
import sys
import zlib

SONGS = ["quillmar", "youreyes", "eastern", "onthengt", "weeping", "shadows", "images"]
W, PANEL, MARGIN = 1080, 120, 10
SECONDS, TOP_LUFS, BOTTOM_LUFS = 270.0, -5.0, -40.0


def curve(tool, path):
    out = subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), float(out[2]), [float(v) for v in out[3:]]


class Picture:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = bytearray(b"\xff" * (w * h * 3))

    def dot(self, x, y, rgb):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = 3 * (y * self.w + x)
            self.px[i:i + 3] = bytes(rgb)

    def line(self, x0, y0, x1, y1, rgb, width=1):
        steps = int(max(abs(x1 - x0), abs(y1 - y0))) + 1
        for k in range(steps + 1):
            x = x0 + (x1 - x0) * k / steps
            y = y0 + (y1 - y0) * k / steps
            for dx in range(width):
                for dy in range(width):
                    self.dot(int(round(x)) + dx, int(round(y)) + dy, rgb)

    def save(self, path):
        raw = b"".join(b"\x00" + bytes(self.px[3 * y * self.w:3 * (y + 1) * self.w]) for y in range(self.h))
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, other, png = sys.argv[1:]
    tool = build + "/bin/song-curve"
    oi, otp, oc = curve(tool, other)
    print(f"{other}: {oi:.1f} LUFS, true peak {otp:+.1f} dBTP")
    pic = Picture(W, MARGIN + len(SONGS) * (PANEL + MARGIN))
    x_of = lambda t: MARGIN + (W - 2 * MARGIN) * min(t, SECONDS) / SECONDS
    for k, name in enumerate(SONGS):
        top = MARGIN + k * (PANEL + MARGIN)
        y_of = lambda v: top + PANEL * (TOP_LUFS - max(min(v, TOP_LUFS), BOTTOM_LUFS)) / (TOP_LUFS - BOTTOM_LUFS)
        for v in range(-40, -4, 5):
            pic.line(x_of(0), y_of(v), x_of(SECONDS), y_of(v), (150, 150, 150) if v == -15 else (225, 225, 225))
        for t in range(0, int(SECONDS) + 1, 30):
            pic.line(x_of(t), y_of(TOP_LUFS), x_of(t), y_of(BOTTOM_LUFS), (225, 225, 225))
        si, stp, sc = curve(tool, f"{build}/disk/{name}.xm")
        print(f"{name}: {si:.1f} LUFS, true peak {stp:+.1f} dBTP")
        for points, rgb, width in ((oc, (140, 140, 140), 2), (sc, (30, 90, 190), 2)):
            for i in range(1, len(points)):
                pic.line(x_of(3 * i - 1.5), y_of(points[i - 1]), x_of(3 * i + 1.5), y_of(points[i]), rgb, width)
    pic.save(png)


if __name__ == "__main__":
    main()
