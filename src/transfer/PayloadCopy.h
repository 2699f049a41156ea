#pragma once
// Copying an entry's payload out to a raw file and a raw file back in, each
// through one buffer of the full size with one read and one write.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace kd {

// Copies the `count` bytes at `position` of the archive into `target`. The
// archive is opened without sharing and the bytes read before the target is
// touched; it stays held while the target is written, so the target can
// never be the archive. An existing target is replaced only by the complete
// copy. Throws EOutOfMemory (nothing opened yet), EInOutError (archive:
// "File access denied", "I/O error 32", "Read beyond end of file"; target:
// "Disk full"), EFCreateError.
void ExtractPayload(const std::string& archivePath, uint64_t position, uint64_t count, const std::string& target,
                    const SafeTarget::Options& options = {});

// The same from an archive the caller holds open without sharing.
void ExtractPayload(TFile& archive, uint64_t position, uint64_t count, const std::string& target,
                    const SafeTarget::Options& options);

// Its first half: every check made and the target created, ready for
// CopyFrom(archive.Handle(), position, count) and Commit, which may run on
// another thread (the archive is only read at given positions).
SafeTarget PreparePayloadTarget(TFile& archive, uint64_t position, uint64_t count, const std::string& target,
                                const SafeTarget::Options& options);

// The refusals of Export and Import, shown as plain messages.
constexpr const char* kTooSmallToExport = "This entry is too small to be an image. Export failed.";
constexpr const char* kWrongImportSize = "Filesize is not right. Import failed.";

// Result of an import.
enum class ImportResult { Done, WrongSize };

// Writes the raw file over the `count` bytes at `position`, both files opened
// shared for reading and writing with the checked routines; the archive is
// held exclusively for the write alone, which goes under the rollback
// journal (WriteJournaled) that names the entry. WrongSize when the raw
// file's length is not `count` or `sizeOk` is false (nothing written).
// Throws EInOutError, EOutOfMemory.
ImportResult ImportPayload(const std::string& archivePath, uint64_t position, uint64_t count, bool sizeOk,
                           const std::string& rawFile, std::string_view entryName = {});

} // namespace kd
