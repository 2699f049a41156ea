/*
 * POSIX answers to where the program, the current folder and the home folder are, to full paths,
 * and to write access. Each gives empty, or false, when the system cannot say.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <vector>

namespace kd {

std::string ProgramDirectory()
{
    std::vector<char> buf(4096);
    // readlink writes no terminating zero, so the view takes exactly n bytes. ExtractFilePath
    // keeps the final '/'.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return ExtractFilePath(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::string ResolvedPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string resolved = real;
    std::free(real);
    return resolved;
}

std::string CurrentDirectory()
{
    std::vector<char> buf(4096);
    // ERANGE means the buffer was too short: it doubles, 4096 to 8192 and on, until getcwd fits.
    // Any other error gives empty.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE)
            return {};
        buf.resize(buf.size() * 2);
    }
    std::string dir = buf.data();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

std::string HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

bool IsWritableFolder(const std::string& folder)
{
    return ::access(folder.c_str(), W_OK) == 0;
}

} // namespace kd
