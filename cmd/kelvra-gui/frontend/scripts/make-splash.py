#!/usr/bin/env python3
"""Draws the generation view's splash picture: a landscape that sharpens out of noise inside a
ring, on the panel's dark background. Writes src/assets/splash.webp (768 x 768).

Needs python3 and cwebp (Debian package "webp"). Deterministic: the same picture every run.
"""
import math
import os
import random
import subprocess
import sys
import tempfile

SIZE = 768
CX, CY, R = 384, 384, 250
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "assets", "splash.webp")


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def ridge(x, seed, base, amp):
    """Height of a mountain ridge at column x (smaller is higher on screen)."""
    y = base
    for k, (f, p) in enumerate(((0.011, 0.0), (0.023, 1.7), (0.051, 4.1))):
        y -= amp / (k + 1) * (0.5 + 0.5 * math.sin(x * f + seed + p))
    return y


def scene(x, y):
    """The picture inside the ring."""
    horizon = CY + 40
    if y < horizon:
        sky = mix((30, 64, 120), (245, 170, 90), (y - (CY - R)) / (horizon - (CY - R)))
        d = math.hypot(x - (CX + 70), y - (CY - 30))
        if d < 46:
            return mix((255, 236, 190), (255, 214, 140), d / 46)
        glow = max(0.0, 1 - d / 160) ** 2
        sky = mix(sky, (255, 220, 160), glow * 0.6)
    else:
        sky = mix((40, 60, 90), (18, 28, 44), (y - horizon) / 120)
    layers = (
        (ridge(x, 0.3, horizon + 10, 150), (58, 84, 140)),
        (ridge(x, 2.1, horizon + 60, 120), (36, 58, 104)),
        (ridge(x, 4.7, horizon + 120, 90), (20, 38, 70)),
    )
    colour = sky
    for top, c in layers:
        if y >= top:
            colour = mix(c, (12, 20, 36), (y - top) / 260)
    return colour


def main():
    rnd = random.Random(20260301)
    pixels = bytearray()
    for y in range(SIZE):
        for x in range(SIZE):
            # The panel's background with a faint green glow behind the ring.
            bg = (17, 17, 21)  # the panel's window colour, so the picture has no visible edge
            d = math.hypot(x - CX, y - CY)
            bg = mix(bg, (16, 120, 96), max(0.0, 1 - d / 420) ** 3 * 0.55)
            if d <= R:
                # Noise that clears from the lower left to the upper right: the image forming.
                clarity = max(0.0, min(1.0, 0.5 + ((x - CX) - (y - CY)) / (2.2 * R)))
                n = rnd.random()
                noisy = (n * 255, rnd.random() * 255, n * 200)
                c = mix(noisy, scene(x, y), 0.15 + 0.85 * clarity ** 0.6)
                edge = max(0.0, min(1.0, R - d))  # anti-aliased rim
                c = mix(bg, c, edge)
            else:
                c = bg
                # Scattered noise grains around the ring.
                if rnd.random() < 0.02 * max(0.0, 1 - (d - R) / 120):
                    c = mix(c, (160, 220, 200), 0.35)
            ring = abs(d - (R + 9))
            if ring < 3.5:
                a = (math.atan2(y - CY, x - CX) + math.pi) / (2 * math.pi)
                rc = mix((56, 189, 248), (52, 211, 153), 0.5 + 0.5 * math.sin(a * 2 * math.pi))
                c = mix(c, rc, min(1.0, 3.5 - ring))
            pixels += bytes(int(max(0, min(255, v))) for v in c)
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "splash.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (SIZE, SIZE))
            f.write(pixels)
        subprocess.run(["cwebp", "-quiet", "-q", "80", "-m", "6", ppm, "-o", OUT], check=True)
    print(f"wrote {os.path.normpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
