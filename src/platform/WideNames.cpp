#include "platform/WideNames.h"

#include <cstdint>
#include <vector>

namespace kd {

namespace {

bool isDelimiter(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// An absolute path longer than the old limit of 260 characters (248 for a
// folder) reaches the API only in its long form: \\?\C:\... or
// \\?\UNC\server\share\..., with '\' as its only delimiter and without
// "." or "..", which the system no longer resolves there. Shorter paths,
// relative ones and those already in a long or device form stay as they are.
std::wstring longForm(std::wstring path)
{
    constexpr size_t kShortest = 260 - 12;
    if (path.size() < kShortest)
        return path;
    const wchar_t letter = wchar_t(path[0] | 0x20);
    const bool drive = letter >= L'a' && letter <= L'z' && path[1] == L':' && isDelimiter(path[2]);
    const bool unc = isDelimiter(path[0]) && isDelimiter(path[1]) && path[2] != L'?' && path[2] != L'.' &&
                     !isDelimiter(path[2]);
    if (!drive && !unc)
        return path;
    // The names after the drive, or after \\ (the server and its share, which ".." never leaves).
    std::vector<std::wstring> names;
    const size_t kept = unc ? 2 : 0;
    for (size_t at = 2; at < path.size();) {
        while (at < path.size() && isDelimiter(path[at]))
            ++at;
        size_t end = at;
        while (end < path.size() && !isDelimiter(path[end]))
            ++end;
        const std::wstring name = path.substr(at, end - at);
        at = end;
        if (name.empty() || name == L".")
            continue;
        if (name == L".." && names.size() > kept) {
            names.pop_back();
            continue;
        }
        if (name != L"..")
            names.push_back(name);
    }
    std::wstring out = drive ? std::wstring(L"\\\\?\\") + path.substr(0, 2) : std::wstring(L"\\\\?\\UNC");
    for (const std::wstring& name : names)
        out += L'\\' + name;
    if (drive && names.empty())
        out += L'\\';
    return out;
}

} // namespace

bool WidenPath(std::string_view utf8, std::wstring& wide)
{
    std::wstring out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (len > n - i)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms and code points beyond Unicode are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        if (cp == 0)
            return false; // a name ends at its first zero at the API
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += wchar_t(0xD800 + (cp >> 10));
            out += wchar_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += wchar_t(cp);
        }
        i += len;
    }
    wide = longForm(std::move(out));
    return true;
}

std::string NarrowPath(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t cp = uint16_t(wide[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && uint16_t(wide[i + 1]) >= 0xDC00 &&
            uint16_t(wide[i + 1]) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint16_t(wide[i + 1]) - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace kd
