// Text and paths between the core and Windows: UTF-8 in the core, UTF-16 in every Windows
// call, and the "\\?\" form that lifts the 260-character limit.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16. False for text that is not UTF-8 (the core's texts all come from UTF-16,
// so only a damaged one fails).
bool utf8_to_wide(std::string_view text, std::wstring& out);

// UTF-8 to UTF-16 for showing: a damaged sequence becomes U+FFFD instead of failing.
std::wstring wide_for_display(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate, which no UTF-8 can carry, becomes U+FFFD.
void wide_to_utf8(std::wstring_view text, std::string& out);

// The full "\\?\" path of a path as the user or the core writes it: a drive letter or none,
// "\" or "/", relative to the current directory of its drive, a UNC path, or a path that is
// already in the "\\?\" form (taken exactly as it stands, as Windows takes it). False when
// the path cannot be made full or would be longer than Windows allows.
bool to_long_path(std::string_view path, std::wstring& out);

// The longest path a Windows call takes, in UTF-16 units, terminator included.
constexpr size_t wide_path_max = 32767;
