// Writes an archive for thumbnail_many_vs_few.sh: ENTRIES entries, the
// third of them a 256 x 256 picture, the others small sound payloads, so
// that archives of any length hold the same picture near their start.
//
//   bench_make_thumbnail_archive ARCHIVE ENTRIES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchArchive.h"
#include "archive/MasArchive.h"

namespace {

// Index 2 is the third entry, so the picture sits at the same position whatever ENTRIES is.
constexpr unsigned long kPictureAt = 2;
constexpr uint32_t kSide = 256;

void putLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t sizeOf(unsigned long i)
{
    // The picture takes its 16-byte front plus 256 * 256 * 3 pixels, 196624 bytes in all. Other
    // entries take 16 to 115 bytes; for example, i = 3 gives 16 + 11 = 27.
    return i == kPictureAt ? 16 + kSide * kSide * 3 : 16 + static_cast<uint32_t>(i * 37 % 100);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE ENTRIES\n", argv[0]);
        return 2;
    }
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    // Fewer than three entries would leave no picture.
    if (count <= kPictureAt) {
        std::fprintf(stderr, "ENTRIES must be at least %lu\n", kPictureAt + 1);
        return 2;
    }
    BenchArchiveWriter out;
    if (int status = out.create(argv[1], count))
        return status;
    // Payloads lie back to back from offset 0 in directory order, matching the order the second
    // loop writes them in.
    uint32_t offset = 0;
    for (unsigned long i = 0; i < count; ++i) {
        kd::TMasEntry e;
        char name[64];
        std::snprintf(name, sizeof name, i == kPictureAt ? "SKY%07lu.BMP" : "SOUNDS_ENGINE_%07lu.WAV", i);
        e.Name = name;
        e.Offset = offset;
        e.StoredSize = e.UnpackedSize = sizeOf(i);
        offset += e.StoredSize;
        out.add(kd::EncodeRecord(e));
    }
    for (unsigned long i = 0; i < count; ++i) {
        std::string payload;
        if (i == kPictureAt) {
            putLe32(payload, kSide);
            putLe32(payload, kSide);
            payload.append(8, '\0');
            // Each pixel byte is p * 7 / 3, truncated to a char.
            for (uint32_t p = 0; p < kSide * kSide * 3; ++p)
                payload.push_back(static_cast<char>(p * 7 / 3));
        }
        // Pads sound payloads with the low byte of i. The picture is already full size, so this
        // leaves it unchanged.
        payload.resize(sizeOf(i), static_cast<char>(i));
        out.add(payload);
    }
    return out.finish();
}
