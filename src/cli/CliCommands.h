#pragma once
// The commands of kelvaro-cli. Each does what the window's button of the same
// name does, through the same core, and either returns the exit status or
// throws kd::Exception with the text the window would show.
#include <string>
#include <string_view>

namespace kd::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The line every failure is reported with on standard error.
std::string FailureLine(const std::string& message);

// Control characters as \xHH: C0, DEL, and the C1 range that five
// Windows-1252 bytes decode to. Keeps a name on one line and stops a hostile
// name from sending sequences to the terminal.
std::string EscapeControls(std::string_view utf8);

// `json`: one JSON array of objects instead of tab-separated lines.
int List(const std::string& archive, bool json = false);
int Export(const std::string& archive, const std::string& entry, const std::string& file);
int Import(const std::string& archive, const std::string& entry, const std::string& file);
int SaveBmp(const std::string& archive, const std::string& entry, const std::string& file);
int LoadBmp(const std::string& archive, const std::string& entry, const std::string& file);
int ExportAll(const std::string& archive, const std::string& folder, bool force);
// One line per finding, then "N entries, E errors, W warnings"; 1 with errors.
int Check(const std::string& archive);
// One line per entry that differs; 1 when anything does. Throws
// ArchiveUnreadable naming the archive it could not read.
int Diff(const std::string& oldArchive, const std::string& newArchive);

} // namespace kd::cli
