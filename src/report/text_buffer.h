// A text buffer that grows with the text it must hold, up to the longest the platform allows.
#pragma once

#include <stddef.h>
#include <string.h>

#include "dos_services.h"

// The first few KiB are static; a longer text moves it to the heap, doubling each time and
// keeping what it held, never past `Max` unless one text needs more. So a host program that
// never meets a long path never reserves room for one (every byte of a static buffer counts
// against a limit on address space, used or not), and a platform whose `Max` fits the static
// part (DOS, whose heap frees only in stack order) never allocates at all. A shortage ends the
// run as out of memory: the text fits nowhere, and a cut one would be a wrong record.
template <size_t Max>
struct text_buffer {
    static constexpr size_t static_size = Max < 4096 ? Max : 4096;

    char* text() { return heap != nullptr ? heap : first; }
    size_t size() const { return heap != nullptr ? heap_size : static_size; }

    // Room for `need` bytes; the text it held stays in place at its start.
    char* room(size_t need)
    {
        if (need <= size()) return text();
        if constexpr (Max > static_size) {
            size_t grown = size();
            while (grown < need && grown < Max) grown = grown > Max / 2 ? Max : grown * 2;
            if (grown < need) grown = need;
            char* moved = resize_text_block(heap, grown);
            if (moved == nullptr) memory_fault();
            if (heap == nullptr) memcpy(moved, first, static_size);
            heap = moved;
            heap_size = grown;
            return heap;
        } else {
            // Every caller keeps its text within Max, which the static part holds whole.
            memory_fault();
        }
    }

    char first[static_size];
    char* heap;
    size_t heap_size;
};
