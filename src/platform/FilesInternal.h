#pragma once
// Shared by the file layer's POSIX and Win32 parts; not for other callers.
#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace kd {

// The name of the copy that replaces `real` (".NAME.kelvaro-tmp" beside it),
// within the 255-byte limit file systems put on a name.
std::string TemporaryNameFor(const std::string& real);

#ifdef _WIN32
// The byte whose lock stands for a whole-file lock: far past any data, so
// that it never keeps a read or a write out.
constexpr uint64_t kLockByte = uint64_t(1) << 62;
// A shared or exclusive hold of an open file, without waiting.
bool LockNoWait(int fd, ShareMode share);
void Unlock(int fd);
// The code of a failed LockNoWait: a conflict is the sharing violation.
int LockFailureCode();
#endif

} // namespace kd
