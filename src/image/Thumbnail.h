#pragma once
// A small picture of an archive for a file manager: its first image entry
// that can be shown, scaled down. A thumbnailer runs on every archive of a
// folder the user merely opens, downloads included, so it reads as little
// as it can and trusts nothing it reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace kd {

// Larger pictures get no thumbnail: reading one takes longer than a file
// manager waits. 8192 x 8192, the largest picture the program is measured
// with, is 192 MiB of pixels.
constexpr uint64_t kThumbnailMaxPixels = uint64_t(8192) * 8192;
// The largest square a thumbnail is asked for (file managers ask for 1024
// at most).
constexpr uint32_t kThumbnailMaxSize = 4096;

struct ThumbnailPicture {
    uint32_t Index = 0;         // the entry's number in the directory
    std::string Name;           // as the archive holds it (Windows-1252)
    uint64_t PixelPosition = 0; // where its pixel bytes start in the file
    uint32_t Width = 0;
    uint32_t Height = 0;
};

// The first image entry whose picture can be shown: not compressed, inside
// the file and the format's 4 GB, a payload that holds its 16-byte header
// and every pixel byte the header promises, at least 1 x 1 and at most
// kThumbnailMaxPixels. The directory is read from the start only as far as
// that entry, in blocks growing from 4 KiB to 1 MiB; of the entries before
// it only the headers of image entries are read. Nothing when there is no
// such entry, nor when the file cannot hold the directory (the payloads lie
// after it). `archive` is open at any position; throws EInOutError when it
// cannot be read.
std::optional<ThumbnailPicture> FindThumbnailPicture(TFile& archive);

struct ThumbnailDimensions {
    uint32_t Width = 0;
    uint32_t Height = 0;
};
// The picture scaled down to fit a square of `size` (at least 1), keeping
// its proportions, never up; at least 1 x 1.
ThumbnailDimensions ThumbnailSize(uint32_t width, uint32_t height, uint32_t size);

struct ScaledPicture {
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::vector<unsigned char> Bgr; // rows top to bottom, Width x 3 bytes each
};

// Reads the picture's pixels a block at a time and gives each thumbnail
// pixel the mean of the block of picture pixels it stands for (source
// column x goes to x * Width' / Width, rows alike). Memory is one read
// block and a row of sums, whatever the picture. Throws EInOutError
// ("Read beyond end of file" when the file no longer holds the pixels).
ScaledPicture ReadThumbnail(TFile& archive, const ThumbnailPicture& picture, uint32_t size);

} // namespace kd
