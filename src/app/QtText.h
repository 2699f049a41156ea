#pragma once
// Where the window's strings meet the program's UTF-8 and byte strings.
#include <QString>

#include <string>
#include <string_view>

#include "platform/Text.h"

namespace kd {

// An entry name (Windows-1252 bytes) as shown.
QString DecodeCp1252(std::string_view bytes);
// The Windows-1252 bytes of a text; false when a character has no byte.
bool EncodeCp1252(const QString& text, std::string& bytes);

// A host path is bytes. It crosses into Qt as UTF-8, each byte that is not
// part of a valid sequence kept as the lone surrogate U+DC80..U+DCFF, so
// that any name comes back unchanged. Qt's own conversions (and
// QFile::decodeName) turn such a byte into U+FFFD, after which the file is
// never found again.
QString DecodeHostPath(std::string_view bytes);
std::string EncodeHostPath(const QString& path);

} // namespace kd
