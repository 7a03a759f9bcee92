// Asking for a cache line ahead of its use, on the walk's thread, for what another core wrote.
//
// Why not __builtin_prefetch alone: the compiler may drop it as a call without effect (GCC 12
// at -O2 removed every one in the search's per-entry path, a loop of them and single ones
// alike), so on x86 the instruction is written out and always kept. Only where the target
// has it (SSE, which every x86-64 has): a 32-bit build for a processor without it gets the
// builtin, which the compiler makes nothing of there, rather than an instruction it may fault on.
#pragma once

#include <cstddef>

inline void prefetch_line(const void* at)
{
#if defined(__SSE__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
    __builtin_prefetch(at);
#endif
}

// The lines of `bytes` bytes from `at`, at most `most` of them.
inline void prefetch_span(const void* at, size_t bytes, size_t most)
{
    const char* from = static_cast<const char*>(at);
    if (bytes > most) bytes = most;
    for (size_t offset = 0; offset < bytes; offset += 64) prefetch_line(from + offset);
}
