#pragma once
// Comparing two archives entry by entry, matched by name. Payloads are read
// from both in large blocks, so neither archive is ever held in memory; both
// are opened read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/MasArchive.h"

namespace kd {

struct EntryDifference {
    enum class Kind { Added, Removed, Modified };
    Kind What = Kind::Modified;
    uint32_t OldEntry = UINT32_MAX; // counted from 0; none for Added
    uint32_t NewEntry = UINT32_MAX; // none for Removed

    // Modified: what changed. The sizes are the directory's.
    bool StoredChanged = false;
    bool UnpackedChanged = false; // told only where either entry is compressed
    // Image entries whose headers both could be read.
    bool Images = false;
    uint32_t OldWidth = 0, OldHeight = 0, NewWidth = 0, NewHeight = 0;
    uint64_t PixelCount = 0;       // Width x Height, when the dimensions are equal
    uint64_t PixelsDiffering = 0;  // among those
    // Bytes differ where neither the sizes nor the pixel count tell it.
    bool ContentChanged = false;
};

struct ArchiveDiff {
    MasDirectory Old;
    MasDirectory New;
    // Removed and Modified in the old archive's order, then Added in the new one's.
    std::vector<EntryDifference> Differences;
    // The entries both hold stand in another order.
    bool OrderChanged = false;

    bool Differs() const { return OrderChanged || !Differences.empty(); }
};

// The k-th entry of a name in one archive is matched with the k-th of that
// name in the other, so the first of equal names pairs as a name finds it.
// Throws ArchiveUnreadable naming the archive that failed.
ArchiveDiff DiffArchives(const std::string& oldPath, const std::string& newPath);

class ArchiveUnreadable : public Exception {
public:
    ArchiveUnreadable(const std::string& path, const std::string& reason)
        : Exception(path + ": " + reason), Path(path) {}
    std::string Path;
};

} // namespace kd
