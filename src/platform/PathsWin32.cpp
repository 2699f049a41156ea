/*
 * Windows answers through the wide-character API, with paths converted by WidenPath and
 * NarrowPath. Each call that fills a buffer is retried with a larger one when the system reports
 * it needed more.
 */
#include "platform/Paths.h"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/WideNames.h"

namespace kd {

namespace {

// Windows's own paths, with the backslash kept: both delimiters are taken.
std::string withTrailingDelimiter(std::string path)
{
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path;
}

} // namespace

std::string ProgramDirectory()
{
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0)
            return {};
        // A path cut to fit fills the whole buffer, so n equal to its size means the buffer
        // doubles and the call is tried again.
        if (n < buf.size())
            return ExtractFilePath(NarrowPath(std::wstring_view(buf.data(), n)));
        buf.resize(buf.size() * 2);
    }
}

std::string ResolvedPath(const std::string& path)
{
    std::wstring wide;
    if (!WidenPath(path, wide))
        return {};
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetFullPathNameW(wide.c_str(), DWORD(buf.size()), buf.data(), nullptr);
        if (n == 0)
            return {};
        // When the buffer is short, the call returns the size needed including the terminator, so
        // resize(n) fits on the next try. On success it returns the length without it, which is
        // always below the size.
        if (n < buf.size())
            return NarrowPath(std::wstring_view(buf.data(), n));
        buf.resize(n);
    }
}

std::string CurrentDirectory()
{
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
        if (n == 0)
            return {};
        if (n < buf.size())
            return withTrailingDelimiter(NarrowPath(std::wstring_view(buf.data(), n)));
        buf.resize(n);
    }
}

std::string HomeDirectory()
{
    if (const wchar_t* home = ::_wgetenv(L"USERPROFILE"); home && *home)
        return NarrowPath(home);
    return {};
}

bool IsWritableFolder(const std::string& folder)
{
    std::wstring wide;
    if (!WidenPath(folder, wide))
        return false;
    // Whether a file could be made there: the folder opened for adding one.
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS. A refused FILE_ADD_FILE access shows as
    // the invalid handle.
    if (h == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(h);
    return true;
}

} // namespace kd
