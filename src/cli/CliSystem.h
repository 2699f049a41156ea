#pragma once
// What kelvaro-cli asks of the system beyond the file layer: its words,
// its standard streams, what a path names, and a private folder for FILE
// "-". CliSystemPosix.cpp and CliSystemWin32.cpp hold the two systems' ways.
#include <cstdio>
#include <string>
#include <vector>

namespace kd::cli {

// The command line's words after the program's name, as UTF-8 (on Windows
// from the wide command line, so names in any script come through).
std::vector<std::string> CommandLineWords(int argc, char** argv);

// Standard output and error take bytes as written (Windows would turn "\n"
// into "\r\n"); a console shows UTF-8 and understands the progress line.
void PrepareStandardStreams();

// Whether the stream goes to a terminal (a console on Windows).
bool IsTerminal(FILE* stream);

// Whether the write to a standard stream that just failed with `err`
// (errno) failed because its reader went away: EPIPE, or on Windows the
// pipe's own errors, which the C runtime reports as EINVAL.
bool ReaderWentAway(int err);

enum class PathKind { Folder, Link, Other };

// What `path` names, following a link at it when `followLink`. False when
// it cannot be told; `ioCode` is then the input/output code (2 for a path
// that is not there).
bool KindOfPath(const std::string& path, bool followLink, PathKind& kind, int& ioCode);

// A new folder of this user's own among the temporary files; throws
// FileFailure naming the temporary folder when none can be made.
std::string MakePrivateFolder();

// Removes `file` and then `folder`; false when either is still there (on
// Windows a file that is open cannot go yet).
bool RemovePrivateFolder(const std::string& folder, const std::string& file) noexcept;

} // namespace kd::cli
