// A 4096 x 4096 image payload (48 MiB of pixels): RawImageToBitmap,
// BitmapToRawImage, SaveToFile and the save of an entry from its archive
// (SaveRawImageAsBitmap), each printed as a ratio to a memcpy of the
// same number of bytes measured in the same run (the physical limit). A
// single write() of the same bytes to a file is measured too, as the limit
// for the save.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image/RawImage.h"
#include "platform/Bitmap.h"
#include "platform/Memory.h"

namespace {

// kBytes is 4096 * 4096 * 3 = 50331648, the 48 MiB that every benchmark reports as processed.
constexpr uint32_t kSide = 4096;
constexpr uint64_t kBytes = uint64_t(kSide) * kSide * 3;

const std::vector<unsigned char>& payload()
{
    // The buffer is built on first use and kept for the whole run, so every benchmark works on the
    // same bytes and the build itself is never timed. Each byte is the top byte of a linear
    // congruential step.
    static const std::vector<unsigned char> pixels = [] {
        std::vector<unsigned char> p(kBytes);
        uint32_t x = 12345;
        for (auto& c : p) {
            x = x * 1103515245u + 12345u;
            c = static_cast<unsigned char>(x >> 24);
        }
        return p;
    }();
    return pixels;
}

std::string scratchFile()
{
    // Gives one name per process in the temporary directory, shared by the file benchmarks and
    // removed in main.
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("kelvaro-bench-" + std::to_string(::getpid()) + ".bmp")).string();
    return path;
}

void BM_Memcpy(benchmark::State& state)
{
    const auto& src = payload();
    // Filling dst with 1 touches its pages before timing starts. DoNotOptimize and ClobberMemory
    // keep the copy from being dropped.
    std::vector<unsigned char> dst(kBytes, 1);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_RawImageToBitmap(benchmark::State& state)
{
    const auto& src = payload();
    for (auto _ : state) {
        // The bitmap is built and destroyed inside the loop, so its allocation is part of the
        // measured time.
        kd::TBitmap b = kd::RawImageToBitmap(kSide, kSide, src.data());
        benchmark::DoNotOptimize(b.Bits());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_BitmapToRawImage(benchmark::State& state)
{
    // The bitmap is built once, outside the loop, so only the conversion back is timed.
    const kd::TBitmap b = kd::RawImageToBitmap(kSide, kSide, payload().data());
    for (auto _ : state) {
        kd::RawImage raw = kd::BitmapToRawImage(b);
        benchmark::DoNotOptimize(raw.Pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// As Load BMP meets it: a 24-bit file read back from disk.
void BM_BitmapToRawImageFromLoadedFile(benchmark::State& state)
{
    // Saving and loading happen before the loop, so only the conversion of the loaded bitmap is
    // timed.
    kd::RawImageToBitmap(kSide, kSide, payload().data()).SaveToFile(scratchFile());
    kd::TBitmap b;
    b.LoadFromFile(scratchFile());
    for (auto _ : state) {
        kd::RawImage raw = kd::BitmapToRawImage(b);
        benchmark::DoNotOptimize(raw.Pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_SaveToFile(benchmark::State& state)
{
    const kd::TBitmap b = kd::RawImageToBitmap(kSide, kSide, payload().data());
    for (auto _ : state)
        b.SaveToFile(scratchFile());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Save BMP of an image entry: from the archive to the file.
void BM_SaveRawImageAsBitmap(benchmark::State& state)
{
    const std::string archive = scratchFile() + ".mas";
    {
        const auto& px = payload();
        // The 16-byte front holds the side little-endian in bytes 0 to 3 and again in bytes 4 to
        // 7, with bytes 8 to 15 zero; the pixels follow it.
        std::vector<unsigned char> header(16, 0);
        header[1] = header[5] = 0x10; // 4096, 4096
        FILE* f = std::fopen(archive.c_str(), "wb");
        std::fwrite(header.data(), 1, header.size(), f);
        std::fwrite(px.data(), 1, px.size(), f);
        std::fclose(f);
    }
    // The entry starts at position 0, and its stored size covers the front plus all the pixels.
    for (auto _ : state)
        kd::SaveRawImageAsBitmap(archive, 0, 16 + payload().size(), scratchFile(), {false, archive});
    // Only the archive is removed here; the BMP written to scratchFile is removed in main.
    std::remove(archive.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_WriteFileReference(benchmark::State& state)
{
    const auto& src = payload();
    for (auto _ : state) {
        // Each iteration writes under another name and renames the result over the scratch file,
        // so one file is left in place.
        const std::string tmp = scratchFile() + ".ref";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        uint64_t done = 0;
        while (fd >= 0 && done < kBytes) {
            ssize_t put = ::write(fd, src.data() + done, kBytes - done);
            if (put <= 0)
                break;
            done += uint64_t(put);
        }
        ::close(fd);
        ::rename(tmp.c_str(), scratchFile().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Uses real time rather than CPU time, so time spent waiting on the file system is counted.
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImageToBitmap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BitmapToRawImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BitmapToRawImageFromLoadedFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveRawImageAsBitmap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the seconds per iteration of every run to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps seconds per iteration for plain iteration runs only. It skips aggregates, and it skips
    // runs with no iterations, which avoids a division by zero. Then it prints the table as usual.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

// Returns the value of the first key, in sorted order, that starts with prefix, or 0 when no key
// does; main reads 0 as the benchmark not having run.
double find(const std::map<std::string, double>& m, const std::string& prefix)
{
    for (const auto& [name, s] : m) {
        if (name.rfind(prefix, 0) == 0)
            return s;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a file that was never written from throwing.
    std::filesystem::remove(scratchFile(), ec);
    std::filesystem::remove(scratchFile() + ".ref", ec);

    const double memcpySeconds = find(reporter.seconds, "BM_Memcpy");
    // Without a memcpy time, for instance when a filter left it out, there is nothing to compare
    // against, so only the table is printed.
    if (memcpySeconds <= 0)
        return 0;
    std::printf("\n4096 x 4096 payload, %.0f MiB; ratio to memcpy of the same bytes (%.2f ms):\n",
                double(kBytes) / (1 << 20), memcpySeconds * 1e3);
    for (const char* name : {"BM_RawImageToBitmap", "BM_BitmapToRawImage", "BM_BitmapToRawImageFromLoadedFile",
                             "BM_SaveToFile", "BM_SaveRawImageAsBitmap", "BM_WriteFileReference"}) {
        // A name followed by '/' matches only that benchmark's suffixed run names, and the bare
        // name is the fallback when there is no such run. In the output, name + 3 drops the
        // leading BM_.
        const double s = find(reporter.seconds, std::string(name) + "/");
        const double t = s > 0 ? s : find(reporter.seconds, name);
        if (t > 0)
            std::printf("  %-36s %8.2f ms  %6.2fx memcpy\n", name + 3, t * 1e3, t / memcpySeconds);
    }
    const double write = find(reporter.seconds, "BM_WriteFileReference");
    for (const char* name : {"BM_SaveToFile", "BM_SaveRawImageAsBitmap"}) {
        // Each save is also compared against one write() of the same bytes, but only when both
        // ran.
        const double save = find(reporter.seconds, std::string(name) + "/");
        if (save > 0 && write > 0)
            std::printf("  %s / one write() of the same bytes: %.2fx\n", name + 3, save / write);
    }
    return 0;
}
