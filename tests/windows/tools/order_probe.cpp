// Drives the Windows backend's directory search directly, in and out of the call order that
// dos_services.h states, so that the suite can see every breach end in search_order_fault().
// Usage: order_probe CASE ROOT, where ROOT holds one directory "a" that holds one file.
// Prints "fault" and exits 3 on a fault; prints "ok" and exits 0 when the case ran through.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dos_services.h"

void search_order_fault()
{
    std::puts("fault");
    std::fflush(stdout);
    ExitProcess(3);
}

// The rest of what the backend needs from run control; neither is met in these cases.
void report_dir_trouble(dir_trouble, const char*) {}
void memory_fault() { ExitProcess(4); }

namespace {

std::string pattern(const std::string& dir) { return dir + "\\*.*"; }

void drain(find_record& rec)
{
    while (find_next(rec)) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    std::string which = argv[1];
    std::string root = argv[2];
    std::string child = root + "\\a";
    find_record outer{}, inner{};
    if (!find_first(pattern(root).c_str(), attr_all, outer) || std::strcmp(outer.name, "a") != 0) return 2;

    if (which == "in-order") {
        if (!find_first(pattern(child).c_str(), attr_all, inner)) return 2;
        drain(inner);
        drain(outer);
    } else if (which == "outer-next-while-inner-lasts") {
        if (!find_first(pattern(child).c_str(), attr_all, inner)) return 2;
        find_next(outer);
    } else if (which == "first-of-another-directory") {
        find_first(pattern(root + "\\b").c_str(), attr_all, inner);
    } else if (which == "same-child-twice") {
        if (!find_first(pattern(child).c_str(), attr_all, inner)) return 2;
        drain(inner);
        find_first(pattern(child).c_str(), attr_all, inner);
    } else if (which == "copied-record") {
        find_record copy = outer;
        find_next(copy);
    } else if (which == "next-after-the-end") {
        drain(outer);
        find_next(outer);
    } else {
        return 2;
    }
    std::puts("ok");
    return 0;
}
