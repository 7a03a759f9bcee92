// dt: directories are listed ahead of the walk by worker threads.
#include "dir_listing.h"

const bool read_ahead_enabled = true;
