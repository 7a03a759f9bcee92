// The heap blocks the core's text buffers grow into when a path outgrows their static part.
#include <stdlib.h>

#include "dos_services.h"

char* resize_text_block(char* block, size_t size)
{
    return static_cast<char*>(realloc(block, size));
}
