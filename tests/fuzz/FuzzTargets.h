#pragma once
// The entry points the fuzzers and the replay driver share: each takes one
// input of untrusted bytes, runs it through the parser it is named after,
// and aborts when a property the program relies on does not hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kdfuzz {

// The archive header and directory: the table load, DataPosition, the entry
// tests and the decoding of names.
int Directory(const uint8_t* data, size_t size);
// A raw image payload: its reading, the conversion to a picture and back,
// and the BMP file saved from it.
int RawImage(const uint8_t* data, size_t size);
// A bitmap file as Load BMP reads it.
int Bitmap(const uint8_t* data, size_t size);

// An archive as kelvaro-thumbnailer reads it: the picture it picks, its
// PNG, and no file left when there is none.
int Thumbnail(const uint8_t* data, size_t size);

using Target = int (*)(const uint8_t*, size_t);
// The target of that name, or nullptr.
Target TargetNamed(std::string_view name);

} // namespace kdfuzz
