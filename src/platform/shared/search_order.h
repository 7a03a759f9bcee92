// The directory-search order guard that the host and Windows backends keep alike.
#pragma once

#include <string_view>

// Whether `pattern` is the one search the call order allows while a search lasts: the search
// of the subdirectory `name` that the innermost search, of directory `parent` (as the walk
// writes it), returned last. That is `parent`, "\", `name` and "\*.*".
bool is_child_pattern(std::string_view pattern, std::string_view parent, std::string_view name);
