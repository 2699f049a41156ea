// bench_save_bmp ARCHIVE OUT.bmp [POSITION]: saves the image entry whose
// payload starts at POSITION (default: the first entry's) as a BMP file,
// the way Save BMP does.
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>

#include "archive/MasArchive.h"
#include "image/RawImage.h"
#include "platform/Exceptions.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE OUT.bmp [POSITION]\n", argv[0]);
        return 2;
    }
    try {
        const std::string archive = argv[1];
        uint64_t position = 0;
        uint64_t stored = 0;
        if (argc > 3) {
            position = std::strtoull(argv[3], nullptr, 10);
            // A payload named by its position alone runs to the end of the file.
            const uint64_t size = std::filesystem::file_size(archive);
            stored = size > position ? size - position : 0;
        } else {
            const kd::MasDirectory dir = kd::ReadMasDirectory(archive);
            if (dir.Entries.empty())
                throw kd::Exception("the archive has no entries");
            position = kd::CheckedDataPosition(dir.DirectorySize, dir.Entries.front());
            stored = dir.Entries.front().StoredSize;
        }
        kd::SaveRawImageAsBitmap(archive, position, stored, argv[2], {false, archive});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", kd::FullStopRule(e.what()).c_str());
        return 1;
    }
    return 0;
}
