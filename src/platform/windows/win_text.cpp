// Conversions between the core's UTF-8 and Windows' UTF-16, and the full "\\?\" path.
#include "win_text.h"

#include <windows.h>

#include <climits>

bool utf8_to_wide(std::string_view text, std::wstring& out)
{
    out.clear();
    if (text.empty()) return true;
    if (text.size() > INT_MAX) return false;
    int len = static_cast<int>(text.size());
    int need = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
    if (need <= 0) return false;
    out.resize(static_cast<size_t>(need));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, out.data(), need) ==
           need;
}

std::wstring wide_for_display(std::string_view text)
{
    std::wstring out;
    if (text.empty() || text.size() > INT_MAX) return out;
    int len = static_cast<int>(text.size());
    int need = MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
    if (need <= 0) return out;
    out.resize(static_cast<size_t>(need));
    MultiByteToWideChar(CP_UTF8, 0, text.data(), len, out.data(), need);
    return out;
}

void wide_to_utf8(std::wstring_view text, std::string& out)
{
    out.clear();
    if (text.empty() || text.size() > INT_MAX / 3) return;
    int len = static_cast<int>(text.size());
    // Three bytes per unit always suffice, so one call does it.
    out.resize(text.size() * 3);
    int done = WideCharToMultiByte(CP_UTF8, 0, text.data(), len, out.data(),
                                   static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(done > 0 ? static_cast<size_t>(done) : 0);
}

namespace {

bool starts_with(std::wstring_view text, std::wstring_view head)
{
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

}  // namespace

bool to_long_path(std::string_view path, std::wstring& out)
{
    std::wstring given;
    if (path.empty() || !utf8_to_wide(path, given)) return false;
    if (starts_with(given, L"\\\\?\\")) {
        // Windows takes this form exactly as written: no "/" and no "." or ".." resolved.
        // Only a bare drive ("\\?\C:") gets the backslash that makes it the root directory
        // rather than the volume itself.
        if (given.size() == 6 && given[5] == L':') given += L'\\';
        out = std::move(given);
        return out.size() < wide_path_max;
    }
    for (wchar_t& c : given)
        if (c == L'/') c = L'\\';

    // The full path, as Windows resolves it: the drive's current directory for "C:NAME",
    // the current drive's root for "\NAME", "." and ".." taken out.
    std::wstring full(wide_path_max, L'\0');
    DWORD len = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (len == 0 || len >= full.size()) return false;
    full.resize(len);

    if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) {
        out = L"\\\\?\\" + full.substr(4);
    } else if (starts_with(full, L"\\\\")) {
        out = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\dir
    } else {
        out = L"\\\\?\\" + full;
    }
    return out.size() < wide_path_max;
}
