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

#include "BenchArchive.h"
#include "archive/MasArchive.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "transfer/ExportAll.h"

namespace {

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
        return MakeBenchArchive(argv[2], std::strtoull(argv[3], nullptr, 10),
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
