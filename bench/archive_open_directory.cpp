// Reading and decoding an archive's directory against a plain read of the
// same bytes, both from the page cache, in one process.
//
//   bench_archive_open_directory --make ARCHIVE ENTRIES
//       writes an archive whose directory holds ENTRIES records.
//   bench_archive_open_directory ARCHIVE [ROUNDS]
//       times both ROUNDS times (default 5) and prints the best of each and
//       their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "archive/MasArchive.h"
#include "platform/Exceptions.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int makeArchive(const std::string& path, uint32_t count)
{
    BenchArchiveWriter out;
    if (int status = out.create(path, count))
        return status;

    // Names of the lengths real archives use, some short enough to stay
    // inside the string, most not; every 100th entry compressed.
    static const char* const kinds[] = {"TEXTURES\\ROAD%07u.VRL", "SKY%u.BMP", "SOUNDS\\ENGINE_%07u.WAV",
                                        "MODELS\\CAR%07u_LOD2.MDL"};
    for (uint32_t i = 0; i < count; ++i) {
        kd::TMasEntry e;
        char name[64];
        std::snprintf(name, sizeof name, kinds[i % 4], i);
        e.Name = name;
        e.Offset = i * 64u;
        e.StoredSize = 64;
        e.UnpackedSize = i % 100 == 0 ? 128 : 64;
        out.add(kd::EncodeRecord(e));
    }
    return out.finish();
}

// The reference: the header and the directory read in the same 4 MB blocks
// into one reused buffer, and nothing done with them.
uint64_t plainRead(const std::string& path, uint64_t bytes, std::vector<unsigned char>& block)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    uint64_t done = 0;
    while (done < bytes) {
        ssize_t got = ::read(fd, block.data(), std::min<uint64_t>(block.size(), bytes - done));
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return done;
}

int compare(const std::string& path, int rounds)
{
    kd::MasDirectory probe;
    try {
        probe = kd::ReadMasDirectory(path);
    } catch (const kd::Exception& e) {
        std::fprintf(stderr, "%s\n", kd::FullStopRule(e.what()).c_str());
        return 1;
    }
    const uint64_t bytes = kd::kMasHeaderSize + probe.DirectorySize;
    const uint32_t count = probe.EntryCount();
    probe = {};

    std::vector<unsigned char> block(4u << 20);
    plainRead(path, bytes, block); // warms the page cache
    double bestRead = 1e30;
    double bestDecode = 1e30;
    uint64_t checksum = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        checksum += plainRead(path, bytes, block);
        bestRead = std::min(bestRead, secondsSince(t0));

        t0 = Clock::now();
        kd::MasDirectory d = kd::ReadMasDirectory(path);
        bestDecode = std::min(bestDecode, secondsSince(t0));
        checksum += d.EntryCount() + d.CompressedCount;
        // Freeing the table here is not part of opening it.
    }
    std::printf("entries            %u (directory %llu bytes)\n", count,
                static_cast<unsigned long long>(bytes - kd::kMasHeaderSize));
    std::printf("plain read         %.3f s (best of %d)\n", bestRead, rounds);
    std::printf("ReadMasDirectory   %.3f s (best of %d)\n", bestDecode, rounds);
    std::printf("ratio              %.2f  (decode / plain read)\n", bestDecode / bestRead);
    return checksum == 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--make") == 0)
        return makeArchive(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    if (argc == 2 || argc == 3)
        return compare(argv[1], argc == 3 ? std::max(1, std::atoi(argv[2])) : 5);
    std::fprintf(stderr,
                 "usage: %s --make ARCHIVE ENTRIES\n"
                 "       %s ARCHIVE [ROUNDS]\n",
                 argv[0], argv[0]);
    return 2;
}
