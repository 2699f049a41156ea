/*
 * Writes benchmark archives. BenchArchiveWriter streams bytes in the order they are added and
 * holds the first write error until finish reports it. Callers call create, add the directory
 * records, then add the payloads, then call finish. MakeBenchArchive plans every entry in memory
 * first, so an archive too large for the format is refused before any file is created.
 */
#include "BenchArchive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/MasArchive.h"

namespace {

void putLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Cheap deterministic bytes, so the payloads are neither empty nor sparse.
void fill(unsigned char* p, size_t n, uint64_t& state)
{
    // Each full 8-byte block advances the state once. A tail shorter than 8 bytes reuses the last
    // state without advancing it, so n = 10 takes bytes 8 and 9 from the state's two lowest bytes.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(p + i, &state, 8);
    }
    for (; i < n; ++i)
        p[i] = static_cast<unsigned char>(state >> (8 * (i % 8)));
}

} // namespace

int CheckBenchEntryCount(uint64_t count)
{
    // create stores count * kMasRecordSize in a 32-bit header field, so any count whose product
    // would not fit is refused, and so is zero.
    if (count == 0 || count > 0xFFFFFFFFu / kd::kMasRecordSize) {
        std::fprintf(stderr, "ENTRIES must be between 1 and 16777215\n");
        return 2;
    }
    return 0;
}

BenchArchiveWriter::~BenchArchiveWriter()
{
    if (out_)
        std::fclose(out_);
}

int BenchArchiveWriter::create(const std::string& path, uint64_t count)
{
    if (int status = CheckBenchEntryCount(count))
        return status;
    path_ = path;
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) {
        std::perror(path.c_str());
        return 1;
    }
    unsigned char header[kd::kMasHeaderSize] = {};
    std::memset(header, 'M', 11);
    // The header is eleven 'M' bytes, then the directory size little-endian at offset 11, with the
    // rest left zero.
    putLe32(header + 11, static_cast<uint32_t>(count * kd::kMasRecordSize));
    add({reinterpret_cast<const char*>(header), sizeof header});
    return 0;
}

void BenchArchiveWriter::add(std::string_view bytes)
{
    // Only the first errno is kept; once it is set, later adds write nothing.
    if (error_ == 0 && std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size())
        error_ = errno;
}

int BenchArchiveWriter::finish()
{
    // Clearing out_ before closing keeps the destructor from closing the file again. A close error
    // counts only if no write failed first.
    std::FILE* out = out_;
    out_ = nullptr;
    if (std::fclose(out) != 0 && error_ == 0)
        error_ = errno;
    if (error_ != 0) {
        std::fprintf(stderr, "%s: %s\n", path_.c_str(), std::strerror(error_));
        return 1;
    }
    return 0;
}

int MakeBenchArchive(const std::string& path, uint64_t totalBytes, uint32_t count, uint32_t imageEvery)
{
    if (int status = CheckBenchEntryCount(count))
        return status;
    const uint64_t average = totalBytes / count;
    std::vector<kd::TMasEntry> entries(count);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        kd::TMasEntry& e = entries[i];
        char name[32];
        // With imageEvery 50, entries 49, 99, 149 and so on are images.
        bool image = imageEvery != 0 && i % imageEvery == imageEvery - 1;
        uint64_t size;
        if (image) {
            // A square picture of about the average size.
            uint32_t side = 1;
            // Finds the largest side for which side * side * 3 + 16 stays within the average. An
            // average of 1000 gives side 18 and size 988; an average below 28 leaves the side at
            // 1.
            while (uint64_t(side + 1) * (side + 1) * 3 + 16 <= average)
                ++side;
            size = uint64_t(side) * side * 3 + 16;
            e.Extra = side;
            std::snprintf(name, sizeof name, "PIC%05u.BMP", i);
        } else {
            // Between half and one and a half times the average.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // An average of 250 gives 125 to 375; an average of 0 gives 0.
            size = average / 2 + (average ? state % (average + 1) : 0);
            std::snprintf(name, sizeof name, "ENTRY%05u.VRL", i);
        }
        e.Name = name;
        e.Offset = static_cast<uint32_t>(offset);
        e.StoredSize = e.UnpackedSize = static_cast<uint32_t>(size);
        offset += size;
        // Counts the header and the whole directory as well, so the last payload ends below
        // kMasPositionLimit.
        if (offset + kd::kMasHeaderSize + uint64_t(count) * kd::kMasRecordSize >= kd::kMasPositionLimit) {
            std::fprintf(stderr, "archive too large for the format\n");
            return 2;
        }
    }

    BenchArchiveWriter out;
    if (int status = out.create(path, count))
        return status;
    // Records are encoded with Extra set to zero, and the side is put back for the payload loop.
    for (auto& e : entries) {
        uint32_t side = e.Extra;
        e.Extra = 0;
        out.add(kd::EncodeRecord(e));
        e.Extra = side;
    }
    std::vector<unsigned char> payload;
    for (const auto& e : entries) {
        payload.resize(e.StoredSize);
        // The state runs on from the size choices, so all payloads continue one sequence.
        fill(payload.data(), payload.size(), state);
        if (kd::IsImageEntry(e.Name)) {
            // Image payloads open with the side twice and then 8 zero bytes, which are the 16
            // bytes counted in their size.
            putLe32(payload.data(), e.Extra);
            putLe32(payload.data() + 4, e.Extra);
            std::memset(payload.data() + 8, 0, 8);
        }
        out.add({reinterpret_cast<const char*>(payload.data()), payload.size()});
    }
    return out.finish();
}

