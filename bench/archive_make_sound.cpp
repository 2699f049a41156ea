// Writes a sound archive of many small entries, for timing whole commands
// on it (check_vs_list.sh).
//
//   bench_make_archive ARCHIVE ENTRIES [--folders]
//
// Names of the lengths real archives use; every 4th entry a 2 x 2 image
// with its raw header, every 100th compressed, payloads of 16 to 115 bytes
// one after another in directory order. With --folders the names other than
// the images' carry a folder ("TEXTURES\ROAD0000001.VRL"), as many real
// archives' do: Export All writes no file for them, so check reports each.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchArchive.h"
#include "archive/MasArchive.h"

namespace {

void putLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

int main(int argc, char** argv)
{
    const bool folders = argc == 4 && std::strcmp(argv[3], "--folders") == 0;
    if (argc != 3 && !folders) {
        std::fprintf(stderr, "usage: %s ARCHIVE ENTRIES [--folders]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    BenchArchiveWriter out;
    if (int status = out.create(path, count))
        return status;

    static const char* const plain[] = {"SKY%07lu.BMP", "TEXTURES_ROAD%07lu.VRL", "SOUNDS_ENGINE_%07lu.WAV",
                                        "MODELS_CAR%07lu_LOD2.MDL"};
    static const char* const inFolders[] = {"SKY%07lu.BMP", "TEXTURES\\ROAD%07lu.VRL", "SOUNDS\\ENGINE_%07lu.WAV",
                                            "MODELS\\CAR%07lu_LOD2.MDL"};
    const char* const* kinds = folders ? inFolders : plain;
    auto sizeOf = [](unsigned long i) { return i % 4 == 0 ? 28u : 16u + static_cast<uint32_t>(i * 37 % 100); };
    uint32_t offset = 0;
    for (unsigned long i = 0; i < count; ++i) {
        kd::TMasEntry e;
        char name[64];
        std::snprintf(name, sizeof name, kinds[i % 4], i);
        e.Name = name;
        e.Offset = offset;
        e.StoredSize = sizeOf(i);
        e.UnpackedSize = i % 100 == 1 ? e.StoredSize * 2 : e.StoredSize;
        offset += e.StoredSize;
        out.add(kd::EncodeRecord(e));
    }
    for (unsigned long i = 0; i < count; ++i) {
        std::string payload;
        if (i % 4 == 0) {
            putLe32(payload, 2);
            putLe32(payload, 2);
            payload.append(8, '\0');
        }
        payload.resize(sizeOf(i), static_cast<char>(i));
        out.add(payload);
    }
    return out.finish();
}
