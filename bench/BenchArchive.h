#pragma once
// Archives for the benchmarks.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Returns 0 when a directory can hold `count` records, else 2 after saying so.
int CheckBenchEntryCount(uint64_t count);

// Writes an archive front to back: the header, then what the maker adds
// (the records, then the payloads).
class BenchArchiveWriter {
public:
    BenchArchiveWriter() = default;
    BenchArchiveWriter(const BenchArchiveWriter&) = delete;
    BenchArchiveWriter& operator=(const BenchArchiveWriter&) = delete;
    ~BenchArchiveWriter();

    // Creates `path` and writes the header of a directory of `count`
    // records. Returns 0, or an exit status after saying what went wrong.
    int create(const std::string& path, uint64_t count);
    void add(std::string_view bytes);
    // Writes what is left and closes the file. Returns 0, or 1 after saying
    // what went wrong (here or in any add before).
    int finish();

private:
    std::string path_;
    std::FILE* out_ = nullptr;
    int error_ = 0;
};

// Writes an archive of `count` entries whose payloads add up to about
// `totalBytes`: every `imageEvery`-th entry (0 for none) is a square image
// entry of about the average size, the others opaque payloads between half
// and one and a half times the average. Returns 0, or an exit status after
// saying what went wrong.
int MakeBenchArchive(const std::string& path, uint64_t totalBytes, uint32_t count, uint32_t imageEvery);
