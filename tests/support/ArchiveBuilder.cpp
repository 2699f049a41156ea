/*
 * Builds MAS archive images in memory for tests, and gives small file helpers and a self-removing
 * temporary folder. Entries gathered by the add methods are kept unchanged until bytes() lays out
 * the image: an 11-byte lead, the directory size, five more header bytes, one 256-byte record per
 * entry, the padding, then the data area. The file helpers all pass UTF-8 paths through hostPath,
 * so names with non-ASCII letters reach the system whole on Windows too.
 */
#include "support/ArchiveBuilder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kdtest {

// Least significant byte first: 0x01020304 becomes "\x04\x03\x02\x01".
std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

uint32_t readLe32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    // Reads bytes at+3 down to at, shifting each one in, so it undoes le32; s.at throws
    // std::out_of_range when fewer than four bytes remain from `at`.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(i)));
    return v;
}

std::string rawImagePayload(uint32_t width, uint32_t height, const std::string& pixels, uint32_t w3, uint32_t w4)
{
    // A 16-byte header of four little-endian words before the pixels; the pixel length is not
    // checked against width and height.
    return le32(width) + le32(height) + le32(w3) + le32(w4) + pixels;
}

std::string patternPixels(uint32_t width, uint32_t height, uint32_t seed)
{
    // Three bytes per pixel, sized in size_t so that width times height does not wrap at 32 bits.
    std::string p(size_t(width) * height * 3, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (char& c : p) {
        // One step of a linear congruential sequence per byte, keeping its top eight bits, so the
        // same seed always gives the same bytes.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return p;
}

ArchiveBuilder& ArchiveBuilder::add(const std::string& name, const std::string& payload)
{
    FixtureEntry e;
    e.name = name;
    e.payload = payload;
    return add(e);
}

ArchiveBuilder& ArchiveBuilder::addImage(const std::string& name, uint32_t width, uint32_t height,
                                         const std::string& pixels, uint32_t w3, uint32_t w4)
{
    // Empty pixels get a pattern seeded by the entry's index plus 7, so each image differs: the
    // first entry is seeded with 7.
    std::string px = pixels.empty() ? patternPixels(width, height, static_cast<uint32_t>(entries_.size() + 7)) : pixels;
    return add(name, rawImagePayload(width, height, px, w3, w4));
}

ArchiveBuilder& ArchiveBuilder::add(const FixtureEntry& e)
{
    entries_.push_back(e);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::directorySize(uint32_t size)
{
    dirSize_ = size;
    return *this;
}

ArchiveBuilder& ArchiveBuilder::directoryPadding(uint32_t bytes)
{
    padding_ = bytes;
    return *this;
}

ArchiveBuilder& ArchiveBuilder::leadingBytes(const std::string& eleven)
{
    lead_ = eleven;
    // Cut or padded with zeros to exactly 11 bytes, so the fields after the lead keep their
    // offsets.
    lead_.resize(11, '\0');
    return *this;
}

std::string ArchiveBuilder::bytes() const
{
    // By default one 256-byte record per entry plus the padding: two entries and 10 bytes of
    // padding give 522.
    uint32_t dirSize = dirSize_.value_or(static_cast<uint32_t>(entries_.size() * 256 + padding_));
    std::string out = lead_ + le32(dirSize) + std::string(1, '\x5A') + le32(0xDEADBEEF);
    std::string data;
    std::vector<uint32_t> offsets;
    for (const auto& e : entries_) {
        // Offsets count from the start of the data area; by default a payload follows the data
        // written so far.
        uint32_t off = e.offset.value_or(static_cast<uint32_t>(data.size()));
        // An explicit offset past the end leaves a zero-filled gap; one inside earlier data
        // overwrites those bytes.
        if (data.size() < size_t(off) + e.payload.size())
            data.resize(size_t(off) + e.payload.size(), '\0');
        data.replace(off, e.payload.size(), e.payload);
        offsets.push_back(off);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        // 240 name bytes, then four words, make the 256-byte record.
        std::string rec = e.name.substr(0, 240);
        rec.resize(240, '\0');
        uint32_t size = static_cast<uint32_t>(e.payload.size());
        // Unpacked falls back to stored, and stored to the payload size, so setting only stored
        // changes both fields.
        rec += le32(offsets[i]) + le32(e.unpacked.value_or(e.stored.value_or(size))) +
               le32(e.stored.value_or(size)) + le32(e.extra);
        out += rec;
    }
    // The padding sits between the records and the data, whatever directorySize() was set to.
    out += std::string(padding_, '\x77');
    return out + data;
}

std::string ArchiveBuilder::writeTo(const std::string& path) const
{
    writeFile(path, bytes());
    return path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(hostPath(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(hostPath(path), std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void resizeFile(const std::string& path, uint64_t n)
{
    std::filesystem::resize_file(hostPath(path), n);
}

void writeAt(const std::string& path, uint64_t offset, const std::string& bytes)
{
    // A std::fstream opened for input and output fails on a missing file, so an empty one is made
    // first.
    if (!fileExists(path))
        writeFile(path, "");
    std::fstream out(hostPath(path), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path)
{
    std::error_code ec;
    // symlink_status lets a dangling link count as existing; with the error_code overload any
    // failure yields false instead of throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(hostPath(path), ec));
}

bool symbolicLinksWork()
{
    // Probed once per process, by linking to a missing target inside a scratch folder.
    static const bool work = [] {
        TempDir dir;
        std::error_code ec;
        std::filesystem::create_symlink(hostPath(dir.file("nowhere")), hostPath(dir.file("link")), ec);
        return !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(hostPath(dir.file("link")), ec));
    }();
    return work;
}

TempDir::TempDir()
{
#ifdef _WIN32
    // No mkdtemp there: a fresh name, made only where nothing has it yet.
    std::random_device random;
    // Up to 100 random names: create_directory returns false for a folder that already exists, so
    // no existing folder is taken over.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        // generic_string gives forward slashes, matching the "/" that file() joins with.
        const auto dir = std::filesystem::temp_directory_path() / ("kelvaro-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(dir))
            path_ = dir.generic_string();
    }
    if (path_.empty())
        throw std::runtime_error("cannot make a temporary folder");
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvaro-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template's buffer holds the made name.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests may leave read-only files behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    // The error_code overloads keep the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

} // namespace kdtest
