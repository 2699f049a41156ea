#pragma once
// The commands of kelvaro-cli. Each does what the window's button of the same
// name does, through the same core, and either returns the exit status or
// throws: kd::Exception with the text the window would show, FileFailure
// where that text concerns one named file, OutputClosed and OutputFailed
// when the output cannot be written.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"

namespace kd::cli {

// The exit statuses every command follows.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // the command's work failed (check: errors; diff: differences)
constexpr int kExitUsage = 2;     // wrong usage (check and diff: also trouble, as diff(1) has it)
constexpr int kExitClosedPipe = 141; // 128 + SIGPIPE: the reader of the output went away

// A failure that concerns one file (or folder), told as "PATH: TEXT".
class FileFailure : public Exception {
public:
    FileFailure(const std::string& path, const std::string& text) : Exception(text), Path(path) {}
    std::string Path;
};

// The reader of standard output or standard error went away. Not a
// kd::Exception, so no loop of the core takes it for one entry's failure.
class OutputClosed : public std::exception {
public:
    const char* what() const noexcept override { return "the output was closed"; }
};

// Standard output could not be written (a full disk behind a redirection).
class OutputFailed : public std::runtime_error {
public:
    explicit OutputFailed(int ioCode) : std::runtime_error(EInOutError::MessageFor(ioCode)) {}
};

// A message as the command line tells it: the full-stop rule, and after a
// bare "I/O error N" what the number means ("I/O error 32: the file is in
// use by another program.").
std::string Explained(const std::string& message);

// The line every failure is reported with on standard error; with a path,
// "kelvaro-cli: PATH: TEXT".
std::string FailureLine(const std::string& message);
std::string FailureLine(const std::string& path, const std::string& message);

// Control characters as \xHH: C0, DEL, and the C1 range that five
// Windows-1252 bytes decode to. Keeps a name on one line and stops a hostile
// name from sending sequences to the terminal.
std::string EscapeControls(std::string_view utf8);

// FILE "-": the bytes go to standard output.
constexpr std::string_view kStandardOutput = "-";

// What export-all tells besides its failures.
enum class Report {
    Auto,     // progress only on a terminal, and the closing line
    Progress, // progress wherever standard error goes
    Quiet,    // nothing but failures
};

// `json`: one JSON array of objects instead of tab-separated lines. Without
// `lock` the archive is read without taking any lock, as shell completion
// does, so that a glance never makes a user's command fail.
int List(const std::string& archive, bool json = false, bool lock = true);
int Export(const std::string& archive, const std::string& entry, const std::string& file);
int Import(const std::string& archive, const std::string& entry, const std::string& file);
int SaveBmp(const std::string& archive, const std::string& entry, const std::string& file);
int LoadBmp(const std::string& archive, const std::string& entry, const std::string& file);
int ExportAll(const std::string& archive, const std::string& folder, bool force, Report report = Report::Auto);
// Puts the files of the folder Export All made (FOLDER itself or FOLDER/D)
// back into their entries. Refused files are listed and nothing is written
// unless `partial`; `dryRun` lists on standard output the entries that would
// change and writes nothing. 1 when anything was refused or failed.
int ImportAll(const std::string& archive, const std::string& folder, bool dryRun, bool partial,
              Report report = Report::Auto);
// One line per finding, then "N entries, E errors, W warnings"; 1 with
// errors. `json`: one JSON object holding the findings and the sums.
int Check(const std::string& archive, bool json = false);
// One line per entry that differs; 1 when anything does. Throws
// FileFailure naming the archive it could not read. `json`: one JSON array
// of objects, one per difference.
int Diff(const std::string& oldArchive, const std::string& newArchive, bool json = false);

} // namespace kd::cli
