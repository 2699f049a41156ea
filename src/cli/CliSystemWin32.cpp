#include "cli/CliSystem.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdlib>

#include "cli/CliCommands.h"
#include "platform/Exceptions.h"
#include "platform/SysCalls.h"
#include "platform/WideNames.h"

namespace kd::cli {

namespace {

UINT consoleCodePage = 0; // the console's own, given back at the end

void restoreCodePage()
{
    if (consoleCodePage != 0)
        ::SetConsoleOutputCP(consoleCodePage);
}

HANDLE handleOf(FILE* stream)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

int codeOf(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 2 : IoCodeFromWinError(error);
}

} // namespace

std::vector<std::string> CommandLineWords(int argc, char** argv)
{
    // The narrow words are in the ANSI code page, which loses every other
    // script: the wide command line is split again by the system's rules.
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> words;
    for (int i = 1; i < n; ++i)
        words.push_back(NarrowPath(wide[i]));
    ::LocalFree(wide);
    return words;
}

void PrepareStandardStreams()
{
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    if (IsTerminal(stdout) || IsTerminal(stderr)) {
        consoleCodePage = ::GetConsoleOutputCP();
        if (consoleCodePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
            std::atexit(restoreCodePage);
        else
            consoleCodePage = 0;
    }
    // The progress line clears the rest of its line with an escape sequence.
    DWORD mode = 0;
    HANDLE err = handleOf(stderr);
    if (::GetConsoleMode(err, &mode))
        ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool IsTerminal(FILE* stream)
{
    // _isatty is true for any character device, NUL included: only a
    // console has a console mode.
    DWORD mode = 0;
    return ::GetConsoleMode(handleOf(stream), &mode) != 0;
}

bool ReaderWentAway(int err)
{
    // Once gone, gone: a later flush of the same stream fails without
    // asking the system again, so its last error no longer tells why.
    static bool gone = false;
    const DWORD error = ::GetLastError();
    gone = gone || err == EPIPE || (err == EINVAL && (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE));
    return gone;
}

bool KindOfPath(const std::string& path, bool followLink, PathKind& kind, int& ioCode)
{
    std::wstring wide;
    if (!WidenPath(path, wide)) {
        ioCode = IoCodeFromWinError(ERROR_INVALID_NAME);
        return false;
    }
    if (!followLink) {
        const DWORD attributes = sys::GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ioCode = codeOf(::GetLastError());
            return false;
        }
        kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::Link
               : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? PathKind::Folder
                                                           : PathKind::Other;
        return true;
    }
    // Through a link or junction to what it names: opened without access.
    HANDLE h = sys::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
        ioCode = codeOf(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    const bool known = sys::GetFileInformationByHandle(h, &info);
    const DWORD error = ::GetLastError();
    sys::CloseHandle(h);
    if (!known) {
        ioCode = codeOf(error);
        return false;
    }
    kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::Other;
    return true;
}

std::string MakePrivateFolder()
{
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH)
        throw FileFailure("%TEMP%", EInOutError::MessageFor(3));
    // A folder made in the user's temporary folder inherits its access,
    // which is the user's alone; a name taken already is tried again.
    uint64_t seed = ::GetTickCount64() ^ (uint64_t(::GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        wchar_t name[32];
        ::swprintf(name, 32, L"kelvaro-cli-%08lx", static_cast<unsigned long>(seed >> 32));
        const std::wstring folder = std::wstring(base, n) + name;
        if (sys::CreateDirectoryW(folder.c_str()))
            return NarrowPath(folder);
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            throw FileFailure(NarrowPath(std::wstring(base, n)), EInOutError::MessageFor(codeOf(error)));
    }
    throw FileFailure(NarrowPath(std::wstring(base, n)), EInOutError::MessageFor(80));
}

bool RemovePrivateFolder(const std::string& folder, const std::string& file) noexcept
{
    std::wstring wideFolder;
    std::wstring wideFile;
    if (!WidenPath(folder, wideFolder) || !WidenPath(file, wideFile))
        return true;
    ::DeleteFileW(wideFile.c_str());
    return ::RemoveDirectoryW(wideFolder.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

} // namespace kd::cli
