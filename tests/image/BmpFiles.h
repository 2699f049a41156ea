#pragma once
// Builds Windows bitmap files of every kind the loader reads, byte by byte.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bitmap.h"
#include "support/ArchiveBuilder.h"

namespace kdtest {

inline std::string le16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

struct BmpLayout {
    uint32_t headerSize = 40;        // 12, 40, 52, 56, 108
    int32_t width = 0;
    int32_t height = 0;              // negative: top-down
    uint16_t bits = 24;
    uint32_t compression = 0;        // 0 RGB, 1 RLE8, 2 RLE4, 3 bit fields
    std::vector<uint32_t> palette;   // 0xRRGGBB
    std::array<uint32_t, 4> masks{}; // red, green, blue, alpha
    std::string pixels;              // the stored pixel bytes (rows or RLE stream)
    std::optional<uint32_t> clrUsed;   // default: palette size
    std::optional<uint32_t> sizeImage; // default: pixel bytes
    std::optional<uint32_t> offBits;   // default: right after the palette
};

inline std::string buildBmp(const BmpLayout& s)
{
    std::string info;
    if (s.headerSize == 12) {
        info = le32(12) + le16(static_cast<uint16_t>(s.width)) + le16(static_cast<uint16_t>(s.height)) + le16(1) +
               le16(s.bits);
    } else {
        info = le32(s.headerSize) + le32(static_cast<uint32_t>(s.width)) + le32(static_cast<uint32_t>(s.height)) +
               le16(1) + le16(s.bits) + le32(s.compression) +
               le32(s.sizeImage.value_or(static_cast<uint32_t>(s.pixels.size()))) + le32(2835) + le32(2835) +
               le32(s.clrUsed.value_or(static_cast<uint32_t>(s.palette.size()))) + le32(0);
        if (s.headerSize >= 52)
            info += le32(s.masks[0]) + le32(s.masks[1]) + le32(s.masks[2]);
        if (s.headerSize >= 56)
            info += le32(s.masks[3]);
        if (s.headerSize >= 108)
            info += le32(0x73524742) + std::string(36, '\0') + std::string(12, '\0');
        info.resize(s.headerSize, '\0');
    }
    std::string extra;
    if (s.headerSize == 40 && s.compression == 3)
        extra = le32(s.masks[0]) + le32(s.masks[1]) + le32(s.masks[2]);
    std::string palette;
    for (uint32_t c : s.palette) {
        palette.push_back(static_cast<char>(c & 0xFF));
        palette.push_back(static_cast<char>((c >> 8) & 0xFF));
        palette.push_back(static_cast<char>((c >> 16) & 0xFF));
        if (s.headerSize != 12)
            palette.push_back('\0');
    }
    const uint32_t off = static_cast<uint32_t>(14 + info.size() + extra.size() + palette.size());
    std::string gap;
    if (s.offBits && *s.offBits > off)
        gap.assign(*s.offBits - off, '\x5A');
    const std::string body = info + extra + palette + gap + s.pixels;
    return "BM" + le32(static_cast<uint32_t>(14 + body.size())) + le32(0) + le32(s.offBits.value_or(off)) + body;
}

// One stored row padded to four bytes.
inline std::string padRow(std::string row)
{
    while (row.size() % 4)
        row.push_back('\0');
    return row;
}

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// A picture's pixels as blue, green, red rows, top row first.
inline std::string bgrRowsOf(const kd::TBitmap& bitmap)
{
    std::string out(size_t(bitmap.Width()) * bitmap.Height() * 3, '\0');
    bitmap.CopyBgrRows(reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Writes such pixels as a 24-bit BMP file, as Save BMP writes one; returns the path.
inline std::string writeBmp(const std::string& path, uint32_t width, uint32_t height, const std::string& bgr)
{
    kd::TBitmap::FromBgrRows(width, height, reinterpret_cast<const unsigned char*>(bgr.data())).SaveToFile(path);
    return path;
}

// A pixel of a picture as 0xFFRRGGBB, and a colour in the same form.
inline uint32_t rgbAt(const kd::TBitmap& bitmap, uint32_t x, uint32_t y)
{
    const unsigned char* row = bitmap.Bits() + uint64_t(y) * bitmap.RowBytes();
    if (bitmap.PixelFormat() == kd::TBitmap::Format::Indexed8)
        return bitmap.Palette()[row[x]] | 0xFF000000u;
    const unsigned char* p = row + uint64_t(x) * 3;
    return 0xFF000000u | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

inline uint32_t rgb(int r, int g, int b)
{
    return 0xFF000000u | (uint32_t(r & 0xFF) << 16) | (uint32_t(g & 0xFF) << 8) | uint32_t(b & 0xFF);
}

} // namespace kdtest
