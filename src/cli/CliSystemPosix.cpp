/*
 * POSIX side of the system queries: argv is taken as it stands, the streams need no preparing, a
 * terminal is what isatty says, and only EPIPE means the reader went away. Path kinds come from
 * stat or lstat, and the private folder is made under TMPDIR, or /tmp when that is unset or empty.
 */
#include "cli/CliSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/CliCommands.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "platform/SysCalls.h"

namespace kd::cli {

std::vector<std::string> CommandLineWords(int argc, char** argv)
{
    // Skips the program's name only when there is one; with argc 0 the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void PrepareStandardStreams() {}

bool IsTerminal(FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
}

bool ReaderWentAway(int err)
{
    return err == EPIPE;
}

bool KindOfPath(const std::string& path, bool followLink, PathKind& kind, int& ioCode)
{
    struct stat st {};
    if ((followLink ? sys::stat(path.c_str(), &st) : sys::lstat(path.c_str(), &st)) != 0) {
        // ENOENT becomes 2, the code the header promises for a missing path.
        ioCode = errno == ENOENT ? 2 : IoCodeFromErrno(errno);
        return false;
    }
    // Only lstat can report a link, so with followLink the kind is that of the link's target.
    kind = S_ISLNK(st.st_mode) ? PathKind::Link : S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
    return true;
}

std::string MakePrivateFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvaro-cli-XXXXXX";
    // mkdtemp fills in the six X's in place and makes the folder with mode 0700.
    if (!::mkdtemp(pattern.data()))
        throw FileFailure(ExtractFilePath(pattern), EInOutError::MessageFor(IoCodeFromErrno(errno)));
    return pattern;
}

bool RemovePrivateFolder(const std::string& folder, const std::string& file) noexcept
{
    ::unlink(file.c_str());
    // ENOENT counts as removed, so a folder already gone gives true.
    return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

} // namespace kd::cli
