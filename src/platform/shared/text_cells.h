// How many screen cells text takes on a terminal or console: what the progress line is cut by.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

// The cells one character takes: 2 for a wide East Asian character (East Asian Width W or F),
// 0 for one that joins the character before it (a combining mark, a zero-width joiner), 1 for
// any other.
unsigned char_cells(uint32_t code_point);

// The next character of UTF-8 `text` from byte `at`: its code point and its length in bytes.
// A byte that begins no whole, shortest-form sequence is one character of its own (shown as
// U+FFFD, in one cell), so a cut at a character's boundary never splits a sequence.
struct utf8_char {
    uint32_t code_point;
    size_t length;
};
utf8_char next_utf8_char(std::string_view text, size_t at);

// The cells of all of `text`.
size_t text_cells(std::string_view text);
