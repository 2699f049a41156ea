#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: small archives with odd
directories, raw image payloads of odd shapes, and bitmaps of every depth and
kind the loader reads. Run it from anywhere; it rewrites corpus/."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def save(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- archives -----------------------------------------------------------------

def record(name, offset, unpacked, stored, extra=0):
    field = name[:240].ljust(240, b"\0")
    return field + le32(offset) + le32(unpacked) + le32(stored) + le32(extra)


def raw_image(width, height, pixels=None, w3=0, w4=0):
    if pixels is None:
        pixels = bytes((i * 7) & 0xFF for i in range(width * height * 3))
    return le32(width) + le32(height) + le32(w3) + le32(w4) + pixels


def archive(entries, dir_size=None, padding=b"", lead=b"M" * 11):
    """entries: (name, payload[, offset, unpacked, stored])"""
    records = b""
    data = b""
    for e in entries:
        name, payload = e[0], e[1]
        offset = e[2] if len(e) > 2 else len(data)
        unpacked = e[3] if len(e) > 3 else len(payload)
        stored = e[4] if len(e) > 4 else len(payload)
        records += record(name, offset, unpacked, stored)
        data += payload
    records += padding
    size = len(records) if dir_size is None else dir_size
    return lead + le32(size) + b"\0" + le32(0) + records + data


def directories():
    img = raw_image(3, 2)
    save("directory", "empty-file", b"")
    save("directory", "short-header", b"M" * 15)
    save("directory", "no-entries", archive([]))
    save("directory", "one-data-entry", archive([(b"readme.txt", b"hello")]))
    save("directory", "image-and-data", archive([(b"logo.bmp", img), (b"sound.wav", b"RIFF....")]))
    save("directory", "compressed", archive([(b"packed.dat", b"xyz", 0, 100, 3)]))
    save("directory", "long-names", archive([(b"n" * 236, b"a"), (b"L" * 240 + b".bmp", img)]))
    save("directory", "high-bytes", archive([(bytes([0xE9, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F]) + b".BMP", img)]))
    save("directory", "controls", archive([(b"\x1b[31mred\x07.bmp", img), (b"tab\there", b"t")]))
    save("directory", "unsafe-names", archive([(b"..", b"x"), (b"a/b", b"y"), (b"c\\d.bmp", img), (b"", b"z")]))
    save("directory", "extension-rules", archive([(b"x.bmp\\y", b"1"), (b"x:y.BmP", img), (b"dir.bmp\\", b"2")]))
    save("directory", "size-not-multiple", archive([(b"a.bmp", img)], padding=b"\x01" * 77))
    save("directory", "directory-lies", archive([(b"a.bmp", img)], dir_size=0xFFFFFF00))
    save("directory", "directory-one-short", archive([(b"a", b"1"), (b"b", b"2")], dir_size=3 * 256))
    save("directory", "beyond-4gb", archive([(b"far.bmp", img, 0xFFFFFFF0), (b"near", b"n", 0)]))
    save("directory", "offset-past-end", archive([(b"gone.bmp", img, 0x7FFFFFFF)]))
    save("directory", "zero-bytes-in-name", archive([(b"ab\0cd.bmp", b"q")]))


# ---- thumbnails --------------------------------------------------------------------

def thumbnails():
    # The first two leading bytes choose the thumbnail's size (1 + n % 320).
    def lead(size):
        n = size - 1
        return bytes([n & 0xFF, n >> 8]) + b"M" * 9

    img = raw_image(40, 30)
    save("thumbnail", "first-entry", archive([(b"SKY.BMP", img)], lead=lead(16)))
    save("thumbnail", "after-others", archive([(b"a.wav", b"RIFF"), (b"b.txt", b"hi"), (b"c.bmp", img)], lead=lead(7)))
    save("thumbnail", "smaller-than-square", archive([(b"SMALL.BMP", raw_image(5, 3))], lead=lead(128)))
    save("thumbnail", "one-row", archive([(b"ROW.BMP", raw_image(90, 1))], lead=lead(10)))
    save("thumbnail", "one-column", archive([(b"COL.BMP", raw_image(1, 90))], lead=lead(10)))
    save("thumbnail", "no-image", archive([(b"a.wav", b"RIFF"), (b"b.txt", b"hi")]))
    save("thumbnail", "compressed-first", archive([(b"P.BMP", img, 0, 9999, len(img)), (b"Q.BMP", raw_image(3, 3), len(img))],
                                                  lead=lead(2)))
    save("thumbnail", "huge-claim", archive([(b"HUGE.BMP", raw_image(60000, 60000, b"\x11" * 30)),
                                             (b"OK.BMP", raw_image(2, 2))], lead=lead(64)))
    save("thumbnail", "claims-more-than-payload", archive([(b"LIE.BMP", raw_image(8, 8)[:40]), (b"b.bmp", raw_image(2, 1))]))
    save("thumbnail", "truncated", archive([(b"CUT.BMP", img)])[:300])
    save("thumbnail", "zero-size", archive([(b"Z.BMP", raw_image(0, 7, b"")), (b"W.BMP", raw_image(7, 0, b""))]))
    save("thumbnail", "directory-lies", archive([(b"a.bmp", img)], dir_size=0xFFFFFF00))
    save("thumbnail", "beyond-4gb", archive([(b"far.bmp", img, 0xFFFFFFF0), (b"near.bmp", raw_image(3, 2), len(img))], lead=lead(3)))
    save("thumbnail", "empty-file", b"")


# ---- raw image payloads ---------------------------------------------------------

def raw_images():
    save("rawimage", "empty", b"")
    save("rawimage", "short-header", le32(2) + le32(2))
    save("rawimage", "zero-by-zero", raw_image(0, 0, b""))
    save("rawimage", "one-pixel", raw_image(1, 1))
    save("rawimage", "three-by-two", raw_image(3, 2))
    save("rawimage", "odd-width", raw_image(5, 3, w3=7, w4=0xFFFFFFFF))
    save("rawimage", "row-of-one", raw_image(17, 1))
    save("rawimage", "column-of-one", raw_image(1, 17))
    save("rawimage", "truncated", raw_image(8, 8)[:16 + 50])
    save("rawimage", "header-only", raw_image(4, 4, b""))
    save("rawimage", "wide-no-rows", raw_image(0xFFFFFFFF, 0, b""))
    save("rawimage", "huge-claim", raw_image(40000, 40000, b"\x11" * 30))
    save("rawimage", "extra-bytes", raw_image(2, 2) + b"\xAB" * 40)
    save("rawimage", "one-colour", raw_image(6, 4, b"\x10\x20\x30" * 24))


# ---- bitmaps ----------------------------------------------------------------------

def bmp(width, height, bits, pixels, compression=0, palette=(), header=40, masks=None,
        clr_used=None, off_bits=None, size_image=None):
    if header == 12:
        info = le32(12) + le16(width) + le16(height) + le16(1) + le16(bits)
    else:
        used = len(palette) if clr_used is None else clr_used
        info = (le32(header) + le32(width) + le32(height) + le16(1) + le16(bits) + le32(compression) +
                le32(len(pixels) if size_image is None else size_image) + le32(2835) + le32(2835) +
                le32(used) + le32(0))
        if header >= 52:
            m = masks or (0, 0, 0, 0)
            info += le32(m[0]) + le32(m[1]) + le32(m[2])
        if header >= 56:
            info += le32((masks or (0, 0, 0, 0))[3])
        if header >= 108:
            info += le32(0x73524742) + b"\0" * 48
        info = info[:header].ljust(header, b"\0")
    extra = b""
    if header == 40 and compression == 3 and masks:
        extra = le32(masks[0]) + le32(masks[1]) + le32(masks[2])
    pal = b""
    for c in palette:
        pal += bytes([c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF]) + (b"" if header == 12 else b"\0")
    off = 14 + len(info) + len(extra) + len(pal)
    body = info + extra + pal + pixels
    return b"BM" + le32(14 + len(body)) + le32(0) + le32(off if off_bits is None else off_bits) + body


def rows(width, height, bits, seed=3):
    stride = (width * bits + 31) // 32 * 4
    used = (width * bits + 7) // 8
    out = b""
    for y in range(height):
        row = bytes(((x + 1) * seed + y * 11) & 0xFF for x in range(used))
        out += row.ljust(stride, b"\0")
    return out


def bitmaps():
    grey = [0x010101 * i for i in range(256)]
    save("bitmap", "empty", b"")
    save("bitmap", "not-a-bitmap", b"PK\3\4" + b"\0" * 60)
    save("bitmap", "mono", bmp(9, 3, 1, rows(9, 3, 1), palette=[0x000000, 0xFFFFFF]))
    save("bitmap", "mono-one-colour", bmp(8, 2, 1, rows(8, 2, 1), palette=[0xFF0000]))
    save("bitmap", "mono-four-colours", bmp(8, 2, 1, rows(8, 2, 1), palette=[0, 0xFFFFFF, 0xFF0000, 0xFF00]))
    save("bitmap", "four-bit", bmp(5, 3, 4, rows(5, 3, 4), palette=grey[:16]))
    save("bitmap", "eight-bit", bmp(7, 3, 8, rows(7, 3, 8), palette=grey))
    save("bitmap", "eight-bit-short-palette", bmp(4, 2, 8, rows(4, 2, 8), palette=grey[:3]))
    save("bitmap", "sixteen-bit-555", bmp(3, 3, 16, rows(3, 3, 16)))
    save("bitmap", "sixteen-bit-565", bmp(3, 2, 16, rows(3, 2, 16), compression=3,
                                          masks=(0xF800, 0x07E0, 0x001F, 0)))
    save("bitmap", "twenty-four-bit", bmp(3, 2, 24, rows(3, 2, 24)))
    save("bitmap", "twenty-four-top-down", bmp(3, -2 & 0xFFFFFFFF, 24, rows(3, 2, 24)))
    save("bitmap", "thirty-two-bit", bmp(2, 2, 32, rows(2, 2, 32)))
    save("bitmap", "thirty-two-bitfields", bmp(2, 2, 32, rows(2, 2, 32), compression=3,
                                               masks=(0xFF0000, 0xFF00, 0xFF, 0)))
    save("bitmap", "core-header", bmp(3, 2, 8, rows(3, 2, 8), header=12, palette=grey))
    save("bitmap", "v2-header", bmp(2, 2, 16, rows(2, 2, 16), compression=3, header=52,
                                    masks=(0x7C00, 0x03E0, 0x001F, 0)))
    save("bitmap", "v3-header", bmp(2, 2, 32, rows(2, 2, 32), compression=3, header=56,
                                    masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)))
    save("bitmap", "v4-header", bmp(2, 3, 24, rows(2, 3, 24), header=108))
    save("bitmap", "v5-header", bmp(2, 3, 24, rows(2, 3, 24), header=124))
    # RLE8: a run, literal bytes, a delta, end of line, end of bitmap.
    rle8 = bytes([3, 5, 0, 3, 1, 2, 3, 0, 0, 0, 2, 1, 0, 2, 9, 0, 1])
    save("bitmap", "rle8", bmp(6, 2, 8, rle8, compression=1, palette=grey))
    rle4 = bytes([4, 0x12, 0, 4, 0x34, 0x56, 0, 0, 0, 1])
    save("bitmap", "rle4", bmp(8, 2, 4, rle4, compression=2, palette=grey[:16]))
    save("bitmap", "rle8-huge-claim", bmp(40000, 40000, 8, bytes([0, 1]), compression=1, palette=grey))
    save("bitmap", "truncated-rows", bmp(8, 8, 24, rows(8, 8, 24))[:200])
    save("bitmap", "offset-past-end", bmp(2, 2, 24, rows(2, 2, 24), off_bits=4000))
    save("bitmap", "zero-width", bmp(0, 5, 24, b""))
    save("bitmap", "palette-count-lies", bmp(2, 2, 8, rows(2, 2, 8), palette=grey[:2], clr_used=100000))


if __name__ == "__main__":
    shutil.rmtree(OUT, ignore_errors=True)
    directories()
    thumbnails()
    raw_images()
    bitmaps()
