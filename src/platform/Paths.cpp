/*
 * String-level path routines. Splitting works at the last delimiter, and extensions are found and
 * swapped with one delimiter set for host paths and a fixed set for archive entry names. The
 * dialog's start folder comes from the program's folder, whether that folder counts as installed
 * and writable, and the current and home folders.
 */
#include "platform/Paths.h"

#include <string>

namespace kd {

namespace {

// Host paths: '/' on POSIX; Windows also takes '\' and a drive's ':'.
#ifdef _WIN32
constexpr std::string_view kFolderDelimiters = "/\\:";
constexpr std::string_view kExtDelimiters = "./\\:";
#else
constexpr std::string_view kFolderDelimiters = "/";
constexpr std::string_view kExtDelimiters = "./";
#endif

std::string_view::size_type lastDelimiter(std::string_view s, std::string_view delimiters)
{
    return s.find_last_of(delimiters);
}

// An extension exists only when the last delimiter found is a '.'. So "a/b.tar.gz" gives ".gz",
// while "dir.d/file" gives nothing, because its last delimiter is the '/'.
std::string extOf(std::string_view s, std::string_view delimiters)
{
    auto i = lastDelimiter(s, delimiters);
    if (i == std::string_view::npos || s[i] != '.')
        return {};
    return std::string(s.substr(i));
}

std::string changeExt(std::string_view s, std::string_view ext, std::string_view delimiters)
{
    auto i = lastDelimiter(s, delimiters);
    // With no extension, `ext` is appended to the whole name, so "readme" and ".txt" give
    // "readme.txt".
    if (i == std::string_view::npos || s[i] != '.')
        i = s.size();
    return std::string(s.substr(0, i)) + std::string(ext);
}

} // namespace

std::string WithoutTrailingDelimiters(std::string path)
{
#ifdef _WIN32
    // A delimiter right after a drive's ':' is the root's own and stays, so "C:\" is kept whole.
    auto trailing = [&path] {
        const char c = path.back();
        return (c == '/' || c == '\\') && path[path.size() - 2] != ':';
    };
#else
    auto trailing = [&path] { return path.back() == '/'; };
#endif
    // Requiring more than one character keeps "/" whole and makes path[size - 2] valid. An empty
    // path comes back empty.
    while (path.size() > 1 && trailing())
        path.pop_back();
    return path;
}

std::string ExtractFilePath(std::string_view path)
{
    auto i = path.find_last_of(kFolderDelimiters);
    return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view path)
{
    auto i = path.find_last_of(kFolderDelimiters);
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ExtractFileExt(std::string_view path)
{
    return extOf(path, kExtDelimiters);
}

std::string ChangeFileExt(std::string_view path, std::string_view ext)
{
    return changeExt(path, ext, kExtDelimiters);
}

std::string UpperCase(std::string_view s)
{
    std::string r(s);
    for (char& c : r) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return r;
}

std::string EntryFileExt(std::string_view name)
{
    // The same set on every host and without '/', since entry names follow the archive's rule, not
    // the host's.
    return extOf(name, ".\\:");
}

std::string ChangeEntryExt(std::string_view name, std::string_view ext)
{
    return changeExt(name, ext, ".\\:");
}

bool IsInstalledProgramFolder(const std::string& programDir, const std::string& installBinDir,
                              const std::string& home)
{
    if (programDir.empty())
        return false;
    auto under = [&programDir](std::string folder) {
        if (folder.empty())
            return false;
        // The trailing '/' makes the test a whole-folder prefix: "/usr/bin" does not match a
        // program in "/usr/binaries/".
        if (folder.back() != '/')
            folder += '/';
        return programDir.compare(0, folder.size(), folder) == 0;
    };
    // Folders that package managers and system installs own.
    static const char* const kSystemFolders[] = {
        "/usr/bin/",        "/usr/sbin/",  "/usr/local/bin/", "/usr/local/sbin/", "/usr/games/",
        "/usr/local/games/", "/usr/lib/",  "/usr/lib64/",     "/usr/libexec/",    "/usr/local/lib/",
        "/usr/local/libexec/", "/bin/",    "/sbin/",          "/opt/",            "/snap/",
        "/var/lib/snapd/",  "/var/lib/flatpak/", "/app/",     "/nix/store/",      "/gnu/store/",
    };
    for (const char* folder : kSystemFolders)
        if (under(folder))
            return true;
    // The folder the build installs into, and a user's own installs.
    return under(installBinDir) || (!home.empty() && home != "/" && under(home + "/.local/bin/"));
}

std::string DialogStartFolder(const std::string& programDir, const std::string& installBinDir)
{
    const std::string home = HomeDirectory();
    // The program's own folder is offered only for a copy that is not installed and whose folder
    // the user may write.
    if (!programDir.empty() && !IsInstalledProgramFolder(programDir, installBinDir, home) &&
        IsWritableFolder(programDir))
        return programDir;
    // An installed program never offers its own folder: the user's current
    // folder, or the home folder for a program started from '/' (as a
    // desktop's launcher starts it).
    std::string current = CurrentDirectory();
    // For example, current "/" with home "/home/u" gives "/home/u/". With no home, "/" stays. With
    // neither a current folder nor a home, programDir is returned.
    if (current.empty() || current == "/") {
        std::string folder = home.empty() ? current : home;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        return folder.empty() ? programDir : folder;
    }
    return current;
}

} // namespace kd
