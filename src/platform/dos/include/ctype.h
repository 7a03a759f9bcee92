// The DOS build's character classes: ASCII only, as DOS names are.
#pragma once

inline int isupper(int c) { return c >= 'A' && c <= 'Z'; }
inline int islower(int c) { return c >= 'a' && c <= 'z'; }
inline int isdigit(int c) { return c >= '0' && c <= '9'; }
inline int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline int toupper(int c) { return islower(c) ? c - ('a' - 'A') : c; }
inline int tolower(int c) { return isupper(c) ? c + ('a' - 'A') : c; }
