#pragma once
// Builds MAS archives and other fixtures for the tests in a few lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kdtest {

struct FixtureEntry {
    std::string name;     // raw name bytes (up to 240 are stored)
    std::string payload;  // bytes placed in the data area
    std::optional<uint32_t> offset;   // default: right after the previous payload
    std::optional<uint32_t> unpacked; // default: payload size
    std::optional<uint32_t> stored;   // default: payload size
    uint32_t extra = 0;
};

class ArchiveBuilder {
public:
    // A non-image entry with the given payload.
    ArchiveBuilder& add(const std::string& name, const std::string& payload);
    // An image entry: header Width, Height, w3, w4, then the pixels (or a pattern when empty).
    ArchiveBuilder& addImage(const std::string& name, uint32_t width, uint32_t height,
                             const std::string& pixels = {}, uint32_t w3 = 0, uint32_t w4 = 0);
    ArchiveBuilder& add(const FixtureEntry& e);
    // Changes the entry added last.
    FixtureEntry& last() { return entries_.back(); }
    // Overrides the DirectorySize field (records still written for every entry).
    ArchiveBuilder& directorySize(uint32_t size);
    // Extra bytes after the records, counted into DirectorySize.
    ArchiveBuilder& directoryPadding(uint32_t bytes);
    ArchiveBuilder& leadingBytes(const std::string& eleven);

    std::string bytes() const;
    // Writes the archive and returns the path.
    std::string writeTo(const std::string& path) const;

    const std::vector<FixtureEntry>& entries() const { return entries_; }

private:
    std::vector<FixtureEntry> entries_;
    std::optional<uint32_t> dirSize_;
    uint32_t padding_ = 0;
    std::string lead_ = std::string(11, 'M');
};

// Raw image payload: header then pixels.
std::string rawImagePayload(uint32_t width, uint32_t height, const std::string& pixels, uint32_t w3 = 0,
                            uint32_t w4 = 0);
// Deterministic pixel bytes for a picture.
std::string patternPixels(uint32_t width, uint32_t height, uint32_t seed = 1);
std::string le32(uint32_t v);
uint32_t readLe32(const std::string& s, size_t at);

// A UTF-8 path as the system's path type (on Windows, UTF-16).
inline std::filesystem::path hostPath(const std::string& path)
{
#ifdef _WIN32
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
#else
    return std::filesystem::path(path);
#endif
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Cuts or grows a file to n bytes (grown as a sparse file where the file system can).
void resizeFile(const std::string& path, uint64_t n);
// Writes `bytes` at `offset` of the file, made when missing; what lies between stays.
void writeAt(const std::string& path, uint64_t offset, const std::string& bytes);

// Whether symbolic links can be made here: Windows asks a privilege for
// them, and Wine makes none.
bool symbolicLinksWork();
#define KDTEST_SKIP_WITHOUT_LINKS()                                                                        \
    if (!kdtest::symbolicLinksWork())                                                                      \
    GTEST_SKIP() << "symbolic links cannot be made here (Windows asks a privilege for them, Wine makes none)"

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace kdtest
