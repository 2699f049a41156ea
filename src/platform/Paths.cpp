#include "platform/Paths.h"

#include <unistd.h>

#include <cerrno>

#include <vector>

namespace kd {

namespace {

std::string_view::size_type lastDelimiter(std::string_view s, std::string_view delimiters)
{
    return s.find_last_of(delimiters);
}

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
    if (i == std::string_view::npos || s[i] != '.')
        i = s.size();
    return std::string(s.substr(0, i)) + std::string(ext);
}

} // namespace

std::string ExtractFilePath(std::string_view path)
{
    auto i = path.rfind('/');
    return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view path)
{
    auto i = path.rfind('/');
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ExtractFileExt(std::string_view path)
{
    return extOf(path, "./");
}

std::string ChangeFileExt(std::string_view path, std::string_view ext)
{
    return changeExt(path, ext, "./");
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
    return extOf(name, ".\\:");
}

std::string ChangeEntryExt(std::string_view name, std::string_view ext)
{
    return changeExt(name, ext, ".\\:");
}

std::string ProgramDirectory()
{
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return ExtractFilePath(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::string CurrentDirectory()
{
    std::vector<char> buf(4096);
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

std::string DialogStartFolder(const std::string& programDir)
{
    if (!programDir.empty() && ::access(programDir.c_str(), W_OK) == 0)
        return programDir;
    std::string current = CurrentDirectory();
    return current.empty() ? programDir : current;
}

} // namespace kd
