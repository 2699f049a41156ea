#pragma once
// Entry names are the archive's bytes, decoded as Windows-1252 where they are
// shown or used as host file names. Inside the program every text is UTF-8 in
// a std::string; only the window turns it into its toolkit's strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace kd {

// UTF-8 form of a Windows-1252 name: one character for every byte.
std::string Cp1252ToUtf8(std::string_view bytes);
// The Windows-1252 bytes of a UTF-8 text; false when a character has no
// byte or the text is not valid UTF-8.
bool Utf8ToCp1252(std::string_view utf8, std::string& bytes);

// The length of the valid UTF-8 sequence at the start of `s` (no overlong
// forms, no surrogates, nothing beyond U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view s);
// The code point of a sequence Utf8SequenceLength accepted.
char32_t DecodeUtf8Sequence(std::string_view s, size_t length);
void AppendUtf8(std::string& out, char32_t c);

} // namespace kd
