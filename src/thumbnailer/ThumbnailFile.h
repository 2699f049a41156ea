#pragma once
// kelvaro-thumbnailer's work: the archive's first picture as a PNG file for
// a file manager, made without disturbing anybody who uses the archive.
#include <cstdint>
#include <string>

namespace kd {

// The archive a file manager names: a local path, or a file:// URI (what a
// .thumbnailer entry's %u stands for). Throws kd::Exception for any other URI.
std::string LocalPathOf(const std::string& pathOrUri);

// Writes `output`, a PNG of at most size x size, showing the archive's
// first picture that can be shown (FindThumbnailPicture). The archive is
// read without any lock, so no command of the user's ever meets this
// program's hold; an archive beside whose journal an interrupted change
// waits, or that changes while it is read, is left alone. The PNG goes to
// a temporary file in the output's folder, renamed to `output` when it is
// whole: `output` appears complete or not at all. Throws kd::Exception
// with the reason, and then no file is left.
void WriteArchiveThumbnail(const std::string& archivePath, const std::string& output, uint32_t size);

// Removes the temporary file of a thumbnail being written, if there is one;
// true when the thumbnail is already in place, whole. Safe in a signal
// handler, for one that ends the process.
bool RemovePendingThumbnail() noexcept;

// The reasons a thumbnail is not made, as told on standard error.
constexpr const char* kNoPicture = "The archive holds no picture that can be shown";
constexpr const char* kChangeWaits = "An interrupted change waits to be undone; the archive is left alone";
constexpr const char* kChangedWhileRead = "The archive changed while it was read";

} // namespace kd
