// dt-serial: the walk's own thread lists every directory, as it needs it.
#include <malloc.h>

#include "dir_listing.h"

const bool read_ahead_enabled = false;

namespace {

// One arena for the whole process, set before any thread allocates. The walk's thread would
// otherwise get an arena of its own, which grows a page at a time (an mprotect call for each
// page of a deep walk's records) and reserves address space the program never uses; with
// no thread listing beside it, the walk gains nothing from it.
struct one_arena {
    one_arena() { mallopt(M_ARENA_MAX, 1); }
} const set_before_main;

}  // namespace
