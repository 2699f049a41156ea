#pragma once
// Path and string routines. Host paths use '/' as their delimiter (on
// Windows the backslash and a drive's ':' as well); the names inside an archive
// follow the archive's own rule ('\' and ':' end an extension search
// there), see EntryFileExt.
#include <string>
#include <string_view>

namespace kd {

// The path without trailing delimiters, but for a root's own ("/", and on
// Windows a drive's "C:\").
std::string WithoutTrailingDelimiters(std::string path);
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
// The full path of an existing file or folder, '.' and '..' resolved (and
// links, where the system has them); empty when it cannot be had.
std::string ResolvedPath(const std::string& path);
// The process's current directory, ending in '/'; empty when it has none.
std::string CurrentDirectory();
// Whether a program in `programDir` is installed rather than kept in a
// folder of its own: it lies in a folder that package managers and system
// installs own (/usr/bin, /usr/local/bin, /opt/..., ...), in the build's
// `installBinDir`, or in the user's ~/.local/bin under `home`.
bool IsInstalledProgramFolder(const std::string& programDir, const std::string& installBinDir,
                              const std::string& home);
// Whether the user may make files in `folder`.
bool IsWritableFolder(const std::string& folder);
// The user's home folder ($HOME, else the password database), empty when unknown.
std::string HomeDirectory();
// Where the file dialogs start: the program's own folder for a copy kept in
// a folder of its own that the user may write; for an installed program the
// current directory, or the home folder when that is '/'. Ends in '/'.
std::string DialogStartFolder(const std::string& programDir, const std::string& installBinDir);

} // namespace kd
