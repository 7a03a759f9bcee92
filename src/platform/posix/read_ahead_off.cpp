// dt-serial: the walk's own thread lists every directory, as it needs it.
#include "dir_listing.h"

const bool read_ahead_enabled = false;
