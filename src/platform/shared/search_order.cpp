// The directory-search order guard: which pattern may start a nested search.
#include "search_order.h"

bool is_child_pattern(std::string_view pattern, std::string_view parent, std::string_view name)
{
    constexpr std::string_view all_suffix = "\\*.*";
    return pattern.size() == parent.size() + 1 + name.size() + all_suffix.size() &&
           pattern.substr(0, parent.size()) == parent && pattern[parent.size()] == '\\' &&
           pattern.substr(parent.size() + 1, name.size()) == name &&
           pattern.substr(parent.size() + 1 + name.size()) == all_suffix;
}
