#pragma once
// Paths are UTF-8 inside the program and UTF-16 at the Windows API. A name
// Windows holds with a lone surrogate (any 16-bit sequence is a valid name
// there) comes through as that surrogate's three-byte form, so that every
// name found on disk can be opened again. An absolute path longer than the
// old limit of 260 characters is given in the long form (\\?\C:\...).
#include <string>
#include <string_view>

namespace kd {

// False when `utf8` is not UTF-8 (lone surrogates allowed); `wide` is then unset.
bool WidenPath(std::string_view utf8, std::wstring& wide);
std::string NarrowPath(std::wstring_view wide);

} // namespace kd
