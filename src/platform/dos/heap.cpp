// The DOS build's heap: a bump allocator over the space that the linker script leaves between
// the end of bss and the stack. The walk frees every block before any older one (a child's
// totals before the next child's are taken), so free only has to lower the top.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" char __heap_start[], __heap_end[];

namespace {

char* heap_top = __heap_start;

}  // namespace

void* calloc(size_t count, size_t size)
{
    // The two symbols are the linker script's ends of one region, not two objects.
    // cppcheck-suppress comparePointers
    size_t room = static_cast<size_t>(__heap_end - heap_top);
    if (size != 0 && count > room / size) return nullptr;
    // Blocks start 4-aligned; the heap's start is (the linker script aligns bss's end).
    size_t bytes = (count * size + 3) & ~size_t{3};
    if (bytes == 0 || bytes > room) return nullptr;
    char* block = heap_top;
    heap_top += bytes;
    memset(block, 0, bytes);
    return block;
}

void free(void* p)
{
    // Lowers the top to the freed block, which gives back everything allocated after it:
    // under the walk's order that was all freed already.
    if (p != nullptr) heap_top = static_cast<char*>(p);
}
