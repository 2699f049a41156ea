#pragma once
// Path and string routines. Host paths use '/' as their only delimiter; the
// names inside an archive follow the archive's own rule ('\' and ':' end an
// extension search there), see EntryFileExt.
#include <string>
#include <string_view>

namespace kd {

// Everything up to and including the last '/'.
std::string ExtractFilePath(std::string_view path);
// Everything after the last '/'.
std::string ExtractFileName(std::string_view path);
// From the last '.' after the last '/', or empty.
std::string ExtractFileExt(std::string_view path);
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// Only a to z become A to Z.
std::string UpperCase(std::string_view s);

// Extension of an archive entry name: from the last of '.', '\' and ':' when that is a '.'.
std::string EntryFileExt(std::string_view name);
std::string ChangeEntryExt(std::string_view name, std::string_view ext);

// The folder holding the running executable, ending in '/'.
std::string ProgramDirectory();
// The process's current directory, ending in '/'; empty when it has none.
std::string CurrentDirectory();
// Where the file dialogs start: the program's own folder when the user may
// write there (a program kept in a folder of its own), else the current
// directory (a program installed system-wide, as in /usr/bin).
std::string DialogStartFolder(const std::string& programDir);

} // namespace kd
