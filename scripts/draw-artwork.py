#!/usr/bin/python3
"""Draws Lumbrel's artwork from geometry defined in this file.

Outputs (relative to the repository root):
  resources/assets/logo.png      796 x 181, the routing mark plus the "LUMBREL" wordmark
  resources/assets/icon.png      197 x 181, the routing mark on a rounded-square tile
  resources/windows/lumbrel.ico  the tile at 16, 32 and 48 pixels (32-bit DIB entries)

The mark is three channel lines on the left and three on the right; one channel
(blue) leaves its row and is routed across by a smooth S-curve to another output.
The wordmark is a geometric sans built from rectangles, half-rings and slanted
strokes.  Every shape is a signed distance function; a pixel's coverage is taken
from the distance at its centre (a one-pixel ramp), which gives smooth edges at
any size.  Only the Python standard library is used and the output is the same,
byte for byte, on every run.

Re-run from anywhere with:
  /usr/bin/python3 scripts/draw-artwork.py
"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TEXT = (0xF2, 0xF2, 0xF2)     # wordmark and idle channel lines
ACCENT = (0x3F, 0xA9, 0xF5)   # the routed channel
TILE = (0x23, 0x27, 0x2E)     # icon backdrop

LOGO_SIZE = (796, 181)
ICON_SIZE = (197, 181)
ICO_SIZES = (16, 32, 48)


# --------------------------------------------------------------------------
# Signed distance functions.  Negative inside, positive outside.
# --------------------------------------------------------------------------

def sd_box(x, y, x0, y0, x1, y1):
    """Axis-aligned rectangle [x0, x1] x [y0, y1]."""
    dx = abs(x - (x0 + x1) * 0.5) - (x1 - x0) * 0.5
    dy = abs(y - (y0 + y1) * 0.5) - (y1 - y0) * 0.5
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0)


def sd_round_box(x, y, x0, y0, x1, y1, r):
    """Rectangle with corners rounded to radius r."""
    return sd_box(x, y, x0 + r, y0 + r, x1 - r, y1 - r) - r


def sd_capsule(x, y, ax, ay, bx, by, r):
    """Line from a to b with round ends, radius r."""
    px, py = x - ax, y - ay
    vx, vy = bx - ax, by - ay
    vv = vx * vx + vy * vy
    t = 0.0 if vv == 0.0 else max(0.0, min(1.0, (px * vx + py * vy) / vv))
    return math.hypot(px - vx * t, py - vy * t) - r


def sd_slab(x, y, ax, ay, bx, by, half_width):
    """Infinite straight band of the given half width through a and b."""
    vx, vy = bx - ax, by - ay
    length = math.hypot(vx, vy)
    return abs(((x - ax) * vy - (y - ay) * vx) / length) - half_width


def sd_ring(x, y, cx, cy, outer, width):
    """Full ring with outer radius `outer` and stroke `width`."""
    return abs(math.hypot(x - cx, y - cy) - (outer - width * 0.5)) - width * 0.5


def bezier(p0, p1, p2, p3, steps):
    """Points along a cubic Bezier curve."""
    pts = []
    for i in range(steps + 1):
        t = i / steps
        u = 1.0 - t
        a, b, c, d = u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t
        pts.append((a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0],
                    a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]))
    return pts


# --------------------------------------------------------------------------
# Canvas: premultiplied RGBA floats, shapes composited "over" one another.
# --------------------------------------------------------------------------

class Canvas:
    def __init__(self, width, height):
        self.w = width
        self.h = height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def coverage(self, sdf, bbox, pad=1.5):
        """Coverage mask {index: 0..1} of a shape whose sdf is in pixels."""
        x0, y0, x1, y1 = bbox
        ix0 = max(0, int(math.floor(x0 - pad)))
        iy0 = max(0, int(math.floor(y0 - pad)))
        ix1 = min(self.w, int(math.ceil(x1 + pad)))
        iy1 = min(self.h, int(math.ceil(y1 + pad)))
        mask = {}
        for j in range(iy0, iy1):
            for i in range(ix0, ix1):
                a = 0.5 - sdf(i + 0.5, j + 0.5)
                if a > 0.0:
                    mask[j * self.w + i] = 1.0 if a >= 1.0 else a
        return mask

    def paint(self, mask, rgb, opacity=1.0):
        r, g, b = (c / 255.0 for c in rgb)
        for k, a in mask.items():
            a *= opacity
            p = self.px[k]
            keep = 1.0 - a
            p[0] = r * a + p[0] * keep
            p[1] = g * a + p[1] * keep
            p[2] = b * a + p[2] * keep
            p[3] = a + p[3] * keep

    def fill(self, sdf, bbox, rgb, opacity=1.0):
        self.paint(self.coverage(sdf, bbox), rgb, opacity)

    def rgba_rows(self):
        """Straight (non-premultiplied) 8-bit RGBA, one bytes object per row."""
        rows = []
        for j in range(self.h):
            row = bytearray()
            for i in range(self.w):
                r, g, b, a = self.px[j * self.w + i]
                if a <= 0.0:
                    row += b"\x00\x00\x00\x00"
                    continue
                row += bytes((to8(r / a), to8(g / a), to8(b / a), to8(a)))
            rows.append(bytes(row))
        return rows


def to8(v):
    return max(0, min(255, int(round(v * 255.0))))


def union_mask(masks):
    out = {}
    for m in masks:
        for k, a in m.items():
            if a > out.get(k, 0.0):
                out[k] = a
    return out


# --------------------------------------------------------------------------
# The routing mark
# --------------------------------------------------------------------------

MARK_PITCH = 0.28          # distance between rows, as a fraction of the size
MARK_LEFT = (0.06, 0.30)   # input lines, from .. to
MARK_RIGHT = (0.70, 0.94)  # output lines


def draw_mark(cv, cx, cy, size, stroke):
    """Draws the mark centred on (cx, cy), `size` pixels across.

    Three channel rows, each with an input line on the left and an output
    line on the right; the top input is routed by an S-curve to the bottom
    output.  Row spacing and stroke are whole pixels and the rows are placed
    so their edges fall on pixel boundaries, which keeps small sizes crisp.
    """
    pitch = round(MARK_PITCH * size)
    cy = round(cy) if stroke % 2 == 0 else math.floor(cy) + 0.5
    rows = (cy - pitch, cy, cy + pitch)
    r = stroke / 2
    ox = cx - size / 2

    def X(u):
        return ox + u * size

    def stroke_mask(points):
        parts = []
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            parts.append(cv.coverage(
                lambda x, y, ax=ax, ay=ay, bx=bx, by=by: sd_capsule(x, y, ax, ay, bx, by, r),
                (min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r)))
        return union_mask(parts)

    # idle lines: middle and bottom inputs, top and middle outputs
    idle = [((X(MARK_LEFT[0]), rows[1]), (X(MARK_LEFT[1]), rows[1])),
            ((X(MARK_LEFT[0]), rows[2]), (X(MARK_LEFT[1]), rows[2])),
            ((X(MARK_RIGHT[0]), rows[0]), (X(MARK_RIGHT[1]), rows[0])),
            ((X(MARK_RIGHT[0]), rows[1]), (X(MARK_RIGHT[1]), rows[1]))]
    cv.paint(union_mask(stroke_mask(list(line)) for line in idle), TEXT)

    # the routed channel: top input, S-curve, bottom output, as one stroke
    path = [(X(MARK_LEFT[0]), rows[0])]
    path += bezier((X(MARK_LEFT[1]), rows[0]), (X(0.56), rows[0]),
                   (X(0.44), rows[2]), (X(MARK_RIGHT[0]), rows[2]), 48)
    path.append((X(MARK_RIGHT[1]), rows[2]))
    cv.paint(stroke_mask(path), ACCENT)


# --------------------------------------------------------------------------
# The wordmark.  Glyphs are drawn in units where the cap height is 100, the
# baseline at y = 100, x = 0 at the glyph's left edge.  Each glyph function
# takes the stroke weight t and returns its width and its list of shapes.
# --------------------------------------------------------------------------

STEM = 15.0          # stroke weight
CAP = 100.0


def glyph_L(t):
    w = 50.0
    return w, [
        lambda x, y: sd_box(x, y, 0, 0, t, CAP),
        lambda x, y: sd_box(x, y, 0, CAP - t, w, CAP),
    ]


def glyph_E(t):
    w = 54.0
    mid = 49.0
    return w, [
        lambda x, y: sd_box(x, y, 0, 0, t, CAP),
        lambda x, y: sd_box(x, y, 0, 0, w, t),
        lambda x, y: sd_box(x, y, 0, mid - t / 2, w - 5.0, mid + t / 2),
        lambda x, y: sd_box(x, y, 0, CAP - t, w, CAP),
    ]


def glyph_U(t):
    w = 72.0
    rad = w / 2
    cy = CAP - rad
    return w, [
        lambda x, y: sd_box(x, y, 0, 0, t, cy + 1),
        lambda x, y: sd_box(x, y, w - t, 0, w, cy + 1),
        lambda x, y: max(sd_ring(x, y, rad, cy, rad, t), cy - y),
    ]


def glyph_M(t):
    w = 90.0
    mid = w / 2
    vertex = 100.0       # where the diagonals' centre lines meet
    ax = t / 2
    return w, [
        lambda x, y: sd_box(x, y, 0, 0, t, CAP),
        lambda x, y: sd_box(x, y, w - t, 0, w, CAP),
        lambda x, y: max(sd_slab(x, y, ax, 0, mid, vertex, t / 2),
                         -y, y - CAP, -x, x - mid - 1.0),
        lambda x, y: max(sd_slab(x, y, w - ax, 0, mid, vertex, t / 2),
                         -y, y - CAP, x - w, mid - 1.0 - x),
    ]


def bowl(x, y, top, bottom, right, t):
    """Right-hand half ring spanning top..bottom whose outer edge reaches `right`."""
    rad = (bottom - top) / 2
    cx = right - rad
    return max(sd_ring(x, y, cx, top + rad, rad, t), cx - x)


def glyph_B(t):
    w = 60.0
    mid = 46.0                      # centre line of the middle bar
    up_right, lo_right = w - 4.0, w
    up_cx = up_right - (mid + t / 2) / 2
    lo_cx = lo_right - (CAP - (mid - t / 2)) / 2
    return w, [
        lambda x, y: sd_box(x, y, 0, 0, t, CAP),
        lambda x, y: sd_box(x, y, 0, 0, up_cx + 1, t),
        lambda x, y: sd_box(x, y, 0, mid - t / 2, max(up_cx, lo_cx) + 1, mid + t / 2),
        lambda x, y: sd_box(x, y, 0, CAP - t, lo_cx + 1, CAP),
        lambda x, y: bowl(x, y, 0, mid + t / 2, up_right, t),
        lambda x, y: bowl(x, y, mid - t / 2, CAP, lo_right, t),
    ]


def glyph_R(t):
    w = 62.0
    mid = 54.0
    bowl_right = 58.0
    cx = bowl_right - (mid + t / 2) / 2
    leg_top = (cx - 4.0, mid)
    leg_bot = (w - t * 0.55, CAP)
    return w, [
        lambda x, y: sd_box(x, y, 0, 0, t, CAP),
        lambda x, y: sd_box(x, y, 0, 0, cx + 1, t),
        lambda x, y: sd_box(x, y, 0, mid - t / 2, cx + 1, mid + t / 2),
        lambda x, y: bowl(x, y, 0, mid + t / 2, bowl_right, t),
        lambda x, y: max(sd_slab(x, y, leg_top[0], leg_top[1], leg_bot[0], leg_bot[1], t / 2),
                         mid - y, y - CAP, x - w),
    ]


GLYPHS = {"L": glyph_L, "U": glyph_U, "M": glyph_M, "B": glyph_B,
          "R": glyph_R, "E": glyph_E}

TRACKING = 26.0
# optical corrections between pairs (added to the tracking)
KERNING = {("L", "U"): -9.0, ("B", "R"): -2.0, ("E", "L"): -6.0}


def layout(word, stem=STEM):
    """Returns [(x offset, glyph width, parts)] and the total advance."""
    out = []
    x = 0.0
    prev = None
    for ch in word:
        if prev is not None:
            x += TRACKING + KERNING.get((prev, ch), 0.0)
        w, parts = GLYPHS[ch](stem)
        out.append((x, w, parts))
        x += w
        prev = ch
    return out, x


def draw_word(cv, word, left, baseline, cap_px, rgb):
    k = cap_px / CAP
    top = baseline - cap_px
    # round the stroke to whole pixels so stems and bars have crisp edges
    glyphs, _ = layout(word, round(STEM * k) / k)
    masks = []
    for gx, gw, parts in glyphs:
        # each glyph starts on a whole pixel so its stems stay sharp
        ox = round(left + gx * k)
        for part in parts:
            def sdf(x, y, part=part, ox=ox):
                return part((x - ox) / k, (y - top) / k) * k
            masks.append(cv.coverage(sdf, (ox, top, ox + gw * k, baseline)))
    cv.paint(union_mask(masks), rgb)


# --------------------------------------------------------------------------
# File writers
# --------------------------------------------------------------------------

def png_bytes(cv):
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data +
                struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + row for row in cv.rgba_rows())
    ihdr = struct.pack(">IIBBBBB", cv.w, cv.h, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(cv):
    """A 32-bit BGRA icon image with its AND mask, bottom row first."""
    rows = cv.rgba_rows()
    xor = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            xor += bytes((b, g, r, a))
    mask_stride = ((cv.w + 31) // 32) * 4
    and_mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for i in range(cv.w):
            if row[i * 4 + 3] == 0:
                line[i // 8] |= 0x80 >> (i % 8)
        and_mask += line
    header = struct.pack("<IiiHHIIiiII", 40, cv.w, cv.h * 2, 1, 32, 0,
                         len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + bytes(xor) + bytes(and_mask)


def ico_bytes(canvases):
    count = len(canvases)
    images = [dib_bytes(cv) for cv in canvases]
    out = struct.pack("<HHH", 0, 1, count)
    offset = 6 + 16 * count
    for cv, img in zip(canvases, images):
        out += struct.pack("<BBBBHHII", cv.w % 256, cv.h % 256, 0, 0, 1, 32,
                           len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (rel, len(data)))


# --------------------------------------------------------------------------
# Compositions
# --------------------------------------------------------------------------

def draw_tile(cv, inset, mark_scale=0.70):
    """The icon: rounded-square tile with the mark on it, centred in cv."""
    cx, cy = cv.w / 2, cv.h / 2
    half = min(cv.w, cv.h) / 2 - inset
    rad = half * 0.44
    cv.fill(lambda x, y: sd_round_box(x, y, cx - half, cy - half, cx + half, cy + half, rad),
            (cx - half, cy - half, cx + half, cy + half), TILE)
    size = half * 2 * mark_scale
    draw_mark(cv, cx, cy, size, max(2, round(0.12 * size)))


def make_logo():
    """Mark centred in the left 197 px (where icon.png has it), wordmark beside it.

    The mark is as tall as the capitals and drawn with the same stroke; the
    wordmark is sized so that the space right of it equals the space left of
    the mark.
    """
    cv = Canvas(*LOGO_SIZE)
    cell_w, h = ICON_SIZE[0], LOGO_SIZE[1]
    _, advance = layout("LUMBREL")
    gap = 42.0

    def mark_size(cap):
        stroke = round(STEM * cap / CAP)
        return (cap - stroke) / 2 / MARK_PITCH, stroke

    best = None
    for cap in range(60, h):
        size, stroke = mark_size(cap)
        if (cap - stroke) % 2:
            continue            # the mark could not be exactly cap-high
        margin = (cell_w - size) / 2
        if margin + size + gap + advance * cap / CAP + margin > LOGO_SIZE[0]:
            break
        best = cap
    cap_px = best
    size, stroke = mark_size(cap_px)
    baseline = (h + cap_px) // 2
    draw_mark(cv, cell_w / 2, baseline - cap_px / 2, size, stroke)
    draw_word(cv, "LUMBREL", (cell_w + size) / 2 + gap, baseline, cap_px, TEXT)
    return cv


def make_icon():
    cv = Canvas(*ICON_SIZE)
    draw_tile(cv, 4)
    return cv


def make_ico_image(n):
    cv = Canvas(n, n)
    # 0, 1 and 2 px of margin; at 16 px the mark fills more of the tile so
    # that its rows keep two clear pixels between them
    draw_tile(cv, n // 24, 0.80 if n < 24 else 0.70)
    return cv


def main():
    write("resources/assets/logo.png", png_bytes(make_logo()))
    write("resources/assets/icon.png", png_bytes(make_icon()))
    write("resources/windows/lumbrel.ico", ico_bytes([make_ico_image(n) for n in ICO_SIZES]))


if __name__ == "__main__":
    main()
