/*
 * Converts names between Windows-1252 bytes and UTF-8. Cp1252ToUtf8 maps each byte to a code point
 * through decodeByte and encodes it with AppendUtf8. Utf8ToCp1252 walks the text with
 * Utf8SequenceLength and DecodeUtf8Sequence, then finds each code point's byte by its range or by
 * searching kHigh.
 */
#include "platform/Text.h"

namespace kd {

namespace {

// 0x80..0x9F; the five undefined bytes map to the control character of the same number.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t decodeByte(unsigned char b)
{
    // The table is indexed by the byte minus 0x80. Every other byte is its own code point: 0xE9
    // gives U+00E9.
    return b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b);
}

} // namespace

std::string Cp1252ToUtf8(std::string_view bytes)
{
    // UTF-8 spells ASCII as the same bytes, so an all-ASCII name is returned as it is.
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes)
        AppendUtf8(out, decodeByte(static_cast<unsigned char>(c)));
    return out;
}

bool Utf8ToCp1252(std::string_view utf8, std::string& bytes)
{
    // Cleared first, so after a false return `bytes` holds only the characters converted before
    // the failing one.
    bytes.clear();
    size_t i = 0;
    while (i < utf8.size()) {
        const size_t n = Utf8SequenceLength(utf8.substr(i));
        if (n == 0)
            return false;
        const char32_t c = DecodeUtf8Sequence(utf8.substr(i), n);
        i += n;
        // These ranges are their own bytes. A code point in 0x80..0x9F has a byte only where kHigh
        // holds it.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            bytes.push_back(static_cast<char>(c));
            continue;
        }
        bool found = false;
        // A linear search of the 32 entries, which takes the first match.
        for (int k = 0; k < 32; ++k) {
            if (kHigh[k] == c) {
                bytes.push_back(static_cast<char>(0x80 + k));
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    return true;
}

size_t Utf8SequenceLength(std::string_view s)
{
    if (s.empty())
        return 0;
    const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    // Leads 0x80..0xC1 (continuation bytes and overlong two-byte forms) and leads above 0xF4 give
    // 0.
    size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((at(i) & 0xC0) != 0x80)
            return 0;
    const unsigned char second = at(1);
    // These second-byte limits reject overlong three- and four-byte forms, surrogates (0xED
    // followed by 0xA0 or more), and anything above U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return n;
}

char32_t DecodeUtf8Sequence(std::string_view s, size_t length)
{
    const auto at = [&](size_t i) { return char32_t(static_cast<unsigned char>(s[i])); };
    switch (length) {
    case 1: return at(0);
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
    case 3: return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    default: return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    }
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        // For example, 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace kd
