// Simulated DOS: the find record is DOS's own 43-byte disk transfer block, byte for byte.
#pragma once

#include "dos_types.h"
