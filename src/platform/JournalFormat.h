#pragma once
// The journal's layout, shared by the POSIX and the Win32 file layer. The
// file's identity is the device and inode on POSIX, the volume serial number
// and file index on Windows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kd::journal {

// The journal: a fixed header, the entry's name, then the old bytes.
//   0 magic (8)   8 device   16 inode   24 archive size   32 position
//   40 saved length   48 written length   56 name length (4), 0 (4)
//   64 checksum of bytes 0..63 and the name   72 the name
//   4096 the old bytes
// The checksum is written last, after the old bytes are flushed to disk, so
// a journal that has it holds all of them, also after a power cut; the old
// bytes themselves then need no reading back, and they move from the archive
// to the journal inside the kernel.
inline constexpr char kMagic[8] = {'K', 'D', 'J', 'R', 'N', 'L', '\1', '\0'};
inline constexpr size_t kHeaderSize = 72;
inline constexpr size_t kChecksumAt = 64;
inline constexpr size_t kMaxName = 1024;
// The old bytes start on a page of their own, so they are copied page by page.
inline constexpr uint64_t kDataAt = 4096;
static_assert(kHeaderSize + kMaxName <= kDataAt);

inline void putLe(unsigned char* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t getLe(const unsigned char* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The checksum of the header and the name: FNV-1a over their bytes, enough
// to tell a header that was written whole from one that was not.
inline uint64_t checksumOf(std::string_view header, std::string_view name)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (std::string_view part : {header, name}) {
        for (unsigned char c : part)
            h = (h ^ c) * 0x100000001B3ull;
    }
    return h;
}

struct Header {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    uint64_t ArchiveSize = 0;
    uint64_t Position = 0;
    uint64_t Saved = 0;
    uint64_t Written = 0;
    std::string Name;
};

inline void encode(const Header& h, unsigned char* out)
{
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    putLe(out + 8, h.Device, 8);
    putLe(out + 16, h.Inode, 8);
    putLe(out + 24, h.ArchiveSize, 8);
    putLe(out + 32, h.Position, 8);
    putLe(out + 40, h.Saved, 8);
    putLe(out + 48, h.Written, 8);
    putLe(out + 56, h.Name.size(), 4);
}

} // namespace kd::journal
