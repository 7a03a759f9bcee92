// Real DOS: the find record is the 43-byte disk transfer block that INT 21h 4Eh/4Fh fill.
#pragma once

#include "dos_types.h"
