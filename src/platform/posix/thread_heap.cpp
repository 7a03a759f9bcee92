// Small heap blocks cached per thread, so that the read-ahead's workers and the walk do not
// queue for a heap's lock at every job record and batch: whether all threads share one heap
// (under a limit on address space, main.cpp) or each has its own.
//
// Why: one thread frees what another allocated (a worker frees the batches, and the job
// records in them, that another worker made), so the allocator's own per-thread cache, which
// keeps a few blocks of each size for the thread that freed them, empties on one side and
// overflows on the other, and nearly every call takes a heap's lock (with a heap per thread,
// a free takes the lock of the heap the block came from, which its owner is using).
// Here a thread keeps up to `most_cached` blocks of each size and trades whole batches of
// `batch` blocks with a depot shared by all threads: one lock per batch, not per block.
//
// Invariants:
//  - every block is a heap block from malloc, of the very size malloc gives the request it
//    serves (its class is the heap's own chunk size, read back with malloc_usable_size), so
//    what the read-ahead charges for an allocation stays what it takes;
//  - a block is in at most one place: in use, in one thread's cache, or in the depot;
//  - the depot holds whole batches only, each a list of `batch` blocks, linked through the
//    blocks' first two words (the smallest block has room for three);
//  - when malloc fails, every cached block this thread can reach (its own and the depot's)
//    goes back to the heap before the new-handler is asked, so the cache never makes a run
//    short of memory that the heap alone would have served.
// Off until main switches it on, before any thread but the first starts; never in the
// sanitizer builds, whose own allocator must see every allocation.
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstddef>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

bool thread_heap_on = false;

namespace {

// The heap's chunks: 16-byte granules, 8 bytes of header, 32 bytes at least.
constexpr size_t granule = 16;
constexpr size_t header = 8;
constexpr size_t smallest_chunk = 32;
constexpr size_t largest_chunk = 1024;  // larger requests go to the heap as they are
constexpr size_t classes = largest_chunk / granule + 1;
constexpr int batch = 32;
constexpr int most_cached = 2 * batch;

struct block {
    block* next;        // within a thread's cache or a batch
    block* next_batch;  // on the first block of a batch in the depot
};

struct thread_cache {
    block* head[classes];
    int count[classes];
};
thread_local thread_cache cache;

pthread_mutex_t depot_lock = PTHREAD_MUTEX_INITIALIZER;
block* depot[classes];

size_t chunk_of_request(size_t n)
{
    size_t chunk = (n + header + granule - 1) / granule * granule;
    return chunk < smallest_chunk ? smallest_chunk : chunk;
}

// Gives every block of this thread's cache and of the depot back to the heap.
void flush()
{
    for (size_t c = 0; c < classes; ++c) {
        for (block* b = cache.head[c]; b != nullptr;) {
            block* next = b->next;
            free(b);
            b = next;
        }
        cache.head[c] = nullptr;
        cache.count[c] = 0;
    }
    pthread_mutex_lock(&depot_lock);
    for (size_t c = 0; c < classes; ++c) {
        for (block* first = depot[c]; first != nullptr;) {
            block* next_batch = first->next_batch;
            for (block* b = first; b != nullptr;) {
                block* next = b->next;
                free(b);
                b = next;
            }
            first = next_batch;
        }
        depot[c] = nullptr;
    }
    pthread_mutex_unlock(&depot_lock);
}

void* take(size_t n)
{
    if (!thread_heap_on) return malloc(n);
    size_t chunk = chunk_of_request(n);
    if (chunk > largest_chunk) return malloc(n);
    size_t c = chunk / granule;
    if (cache.head[c] == nullptr) {
        pthread_mutex_lock(&depot_lock);
        block* first = depot[c];
        if (first != nullptr) depot[c] = first->next_batch;
        pthread_mutex_unlock(&depot_lock);
        // A request of the chunk's usable size gets exactly that chunk from the heap.
        if (first == nullptr) return malloc(chunk - header);
        cache.head[c] = first;
        cache.count[c] = batch;
    }
    block* b = cache.head[c];
    cache.head[c] = b->next;
    --cache.count[c];
    return b;
}

void give(void* p)
{
    if (p == nullptr) return;
    if (!thread_heap_on) {
        free(p);
        return;
    }
    size_t chunk = malloc_usable_size(p) + header;
    if (chunk > largest_chunk) {
        free(p);
        return;
    }
    size_t c = chunk / granule;
    auto* b = static_cast<block*>(p);
    b->next = cache.head[c];
    cache.head[c] = b;
    if (++cache.count[c] < most_cached) return;
    // The newest `batch` blocks go to the depot as one batch.
    block* last = b;
    for (int i = 1; i < batch; ++i) last = last->next;
    cache.head[c] = last->next;
    cache.count[c] -= batch;
    last->next = nullptr;
    pthread_mutex_lock(&depot_lock);
    b->next_batch = depot[c];
    depot[c] = b;
    pthread_mutex_unlock(&depot_lock);
}

void* take_or_fail(size_t n)
{
    for (;;) {
        if (void* p = take(n)) return p;
        if (thread_heap_on) {
            flush();
            if (void* p = malloc(n)) return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) return nullptr;
        handler();
    }
}

}  // namespace

void* operator new(size_t n)
{
    if (void* p = take_or_fail(n)) return p;
    throw std::bad_alloc();
}

void* operator new[](size_t n)
{
    if (void* p = take_or_fail(n)) return p;
    throw std::bad_alloc();
}

void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return take_or_fail(n);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
    try {
        return take_or_fail(n);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }

#else

bool thread_heap_on = false;

#endif
