// Export of every entry of an archive into a new folder, timed by
// export_all_vs_cp.sh against a plain copy of the same archive.
//
//   bench_export_all --make ARCHIVE TOTAL_BYTES ENTRIES [IMAGE_EVERY]
//       writes an archive of ENTRIES entries whose payloads add up to about
//       TOTAL_BYTES; every IMAGE_EVERY-th entry (default 50, 0 for none) is
//       an image entry, the others opaque payloads of varying size.
//   bench_export_all ARCHIVE FOLDER
//       reads the directory, creates FOLDER and exports every entry into it.
//   bench_export_all --bare ARCHIVE FOLDER
//       the least any export into single files has to do, as a second
//       reference: every payload copied raw from one open archive into a new
//       file through one reused buffer, with no checks, locks or bitmaps.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "transfer/ExportAll.h"

namespace {

void putLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Cheap deterministic bytes, so the payloads are neither empty nor sparse.
void fill(unsigned char* p, size_t n, uint64_t& state)
{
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

int makeArchive(const std::string& path, uint64_t totalBytes, uint32_t count, uint32_t imageEvery)
{
    if (count == 0 || count > 0xFFFFFFFFu / kd::kMasRecordSize) {
        std::fprintf(stderr, "ENTRIES must be between 1 and 16777215\n");
        return 2;
    }
    const uint64_t average = totalBytes / count;
    std::vector<kd::TMasEntry> entries(count);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        kd::TMasEntry& e = entries[i];
        char name[32];
        bool image = imageEvery != 0 && i % imageEvery == imageEvery - 1;
        uint64_t size;
        if (image) {
            // A square picture of about the average size.
            uint32_t side = 1;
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
            size = average / 2 + (average ? state % (average + 1) : 0);
            std::snprintf(name, sizeof name, "ENTRY%05u.VRL", i);
        }
        e.Name = name;
        e.Offset = static_cast<uint32_t>(offset);
        e.StoredSize = e.UnpackedSize = static_cast<uint32_t>(size);
        offset += size;
        if (offset + kd::kMasHeaderSize + uint64_t(count) * kd::kMasRecordSize >= kd::kMasPositionLimit) {
            std::fprintf(stderr, "archive too large for the format\n");
            return 2;
        }
    }

    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return 1;
    }
    unsigned char header[20] = {};
    std::memset(header, 'M', 11);
    putLe32(header + 11, count * uint32_t(kd::kMasRecordSize));
    std::fwrite(header, 1, sizeof header, out);
    for (auto& e : entries) {
        uint32_t side = e.Extra;
        e.Extra = 0;
        std::string record = kd::EncodeRecord(e);
        std::fwrite(record.data(), 1, record.size(), out);
        e.Extra = side;
    }
    std::vector<unsigned char> payload;
    for (const auto& e : entries) {
        payload.resize(e.StoredSize);
        fill(payload.data(), payload.size(), state);
        if (kd::IsImageEntry(e.Name)) {
            putLe32(payload.data(), e.Extra);
            putLe32(payload.data() + 4, e.Extra);
            std::memset(payload.data() + 8, 0, 8);
        }
        std::fwrite(payload.data(), 1, payload.size(), out);
    }
    if (std::fclose(out) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}

int exportAll(const std::string& archive, const std::string& folder)
{
    try {
        kd::MasDirectory dir = kd::ReadMasDirectory(archive);
        kd::MkDir(folder);
        kd::ExportAllResult r = kd::ExportAllEntries(archive, dir.DirectorySize, dir.Entries, folder, {});
        std::printf("%u of %u entries written\n", r.Written, dir.EntryCount());
        if (!r.Failures.empty()) {
            std::fprintf(stderr, "%s\n", kd::FormatExportFailures(r.Failures).c_str());
            return 1;
        }
    } catch (const kd::Exception& e) {
        std::fprintf(stderr, "%s\n", kd::FullStopRule(e.what()).c_str());
        return 1;
    }
    return 0;
}

int bareCopy(const std::string& archive, const std::string& folder)
{
    kd::MasDirectory dir;
    try {
        dir = kd::ReadMasDirectory(archive);
        kd::MkDir(folder);
    } catch (const kd::Exception& e) {
        std::fprintf(stderr, "%s\n", kd::FullStopRule(e.what()).c_str());
        return 1;
    }
    int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(archive.c_str());
        return 1;
    }
    uint32_t largest = 0;
    for (const auto& e : dir.Entries)
        largest = std::max(largest, e.StoredSize);
    std::vector<unsigned char> buffer(largest);
    for (const auto& e : dir.Entries) {
        std::string target = folder + "/" + e.Name;
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 ||
            ::pread(in, buffer.data(), e.StoredSize, off_t(kd::DataPosition(dir.DirectorySize, e))) !=
                ssize_t(e.StoredSize) ||
            ::write(out, buffer.data(), e.StoredSize) != ssize_t(e.StoredSize)) {
            std::perror(target.c_str());
            return 1;
        }
        ::close(out);
    }
    ::close(in);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--make") == 0)
        return makeArchive(argv[2], std::strtoull(argv[3], nullptr, 10),
                           static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                           argc >= 6 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 50);
    if (argc == 4 && std::strcmp(argv[1], "--bare") == 0)
        return bareCopy(argv[2], argv[3]);
    if (argc == 3)
        return exportAll(argv[1], argv[2]);
    std::fprintf(stderr,
                 "usage: %s --make ARCHIVE TOTAL_BYTES ENTRIES [IMAGE_EVERY]\n"
                 "       %s ARCHIVE FOLDER\n"
                 "       %s --bare ARCHIVE FOLDER\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
