// How a name is shown on a terminal: its control characters in a visible escaped form.
#pragma once

// The terminal form of `name`, whose bytes are UTF-8 where they form it: every byte of a
// control character is written as "\x" and two upper-case hex digits, the very byte a file
// would get. Control characters are C0 (0x01-0x1F), DEL (0x7F) and C1 in either encoding:
// U+0080-U+009F as UTF-8 (C2 80 to C2 9F) and a lone byte 0x80-0x9F that is no part of a
// valid UTF-8 sequence (such as a raw 0x9B, the 8-bit CSI). Everything else, other invalid
// bytes included, passes as it stands, since no terminal acts on them. Returns `name` itself
// when nothing needs escaping, else a copy that lives until the next call; the copy is at most
// four times as long.
const char* terminal_name(const char* name);
