// The DOS build's heap: first fit over the space that the linker script leaves between the
// end of bss and the stack.
//
// Each block starts with a 4-byte header holding its whole size (a multiple of 4) with bit 0
// set while it is free. Blocks lie end to end from heap_base up to heap_top; above heap_top
// nothing is in use, so freeing the topmost block lowers heap_top, and the walk's pattern of
// allocating a child's record and freeing it before the next one never grows the heap.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" char __heap_start[], __heap_end[];

namespace {

constexpr uint32_t free_bit = 1;
constexpr size_t header_size = 4;

char* heap_top = nullptr;

uint32_t& header_of(char* block) { return *reinterpret_cast<uint32_t*>(block); }
uint32_t block_size(char* block) { return header_of(block) & ~free_bit; }
bool is_free(char* block) { return (header_of(block) & free_bit) != 0; }

// Merges the free blocks that follow `block` into it, and gives the room back to the top
// when nothing in use lies above.
void coalesce(char* block)
{
    char* next = block + block_size(block);
    while (next < heap_top && is_free(next)) next += block_size(next);
    if (next == heap_top) {
        heap_top = block;
    } else {
        header_of(block) = static_cast<uint32_t>(next - block) | free_bit;
    }
}

}  // namespace

void* malloc(size_t size)
{
    if (heap_top == nullptr) heap_top = __heap_start;
    size_t room = static_cast<size_t>(__heap_end - __heap_start);
    if (size == 0 || size > room - header_size) return nullptr;
    uint32_t need = static_cast<uint32_t>((size + header_size + 3) & ~size_t{3});

    for (char* block = __heap_start; block < heap_top; block += block_size(block)) {
        if (!is_free(block)) continue;
        coalesce(block);
        if (block >= heap_top) break;
        uint32_t have = block_size(block);
        if (have < need) continue;
        // A remainder too small for a header and 4 bytes stays part of this block.
        if (have - need >= header_size + 4) {
            header_of(block + need) = (have - need) | free_bit;
            have = need;
        }
        header_of(block) = have;
        return block + header_size;
    }
    if (static_cast<size_t>(__heap_end - heap_top) < need) return nullptr;
    char* block = heap_top;
    header_of(block) = need;
    heap_top += need;
    return block + header_size;
}

void* calloc(size_t count, size_t size)
{
    if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
    void* p = malloc(count * size);
    if (p != nullptr) memset(p, 0, count * size);
    return p;
}

void free(void* p)
{
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - header_size;
    header_of(block) |= free_bit;
    coalesce(block);
}
