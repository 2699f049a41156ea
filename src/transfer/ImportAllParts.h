#pragma once
// What the two halves of Import All share (ImportAll.cpp checks the folder
// against the archive, ImportAllWrite.cpp writes the changed entries and
// tells the result): only those two files include it.
#include <cstring>
#include <functional>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "transfer/ImportAll.h"

namespace kd::importall {

// Files and the archive are compared a block at a time.
constexpr uint64_t kBlock = 1u << 20;

enum class Fate : uint8_t { Missing, Skipped, Refused, Unchanged, Changed };

// A failure to read the archive itself ends the check: no entry could be judged.
class ArchiveReadFailure : public EInOutError {
public:
    using EInOutError::EInOutError;
};


using Identity = FileIdentity;
using IdentityHash = FileIdentityHash;


inline std::string sizeMessage(uint64_t fileSize, uint64_t count)
{
    return "Filesize is not right: " + std::to_string(fileSize) + " bytes for an entry of " + std::to_string(count) +
           ". Import failed";
}

// Load BMP's texts on one line, for lists of names.
inline std::string oneLine(std::string text)
{
    for (const char* pair : {"\n\r\n\r", "\r\n", "\n"}) {
        for (size_t at; (at = text.find(pair)) != std::string::npos;)
            text.replace(at, std::strlen(pair), " ");
    }
    return text;
}

inline void ensureSize(TBuffer& buffer, uint64_t n)
{
    if (buffer.size() < n)
        buffer = TBuffer::AllocateForRead(n);
}

} // namespace kd::importall

namespace kd {

struct ImportAll::EntryState {
    importall::Fate fate = importall::Fate::Missing;
    bool hasFile = false;
    importall::Identity file;
};

} // namespace kd
