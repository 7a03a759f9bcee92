// The host program's entry: prepares the process, then runs the walk on a stack of its own
// that holds the deepest tree a path can name, whatever stack limit the shell set. The walk
// stays on the main thread, switched onto that stack: a process with a second thread, even
// an idle one, pays at every descriptor call (the kernel leaves its single-thread paths once
// the descriptor table is shared), so without read-ahead the process keeps one thread.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "dos_services.h"
#include "host_fd.h"
#include "run.h"

// The sanitizers are told of the switch onto the walk's stack, as of a fiber's: each keeps
// its own idea of where the thread's stack is.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

// read_ahead_lock.cpp: whether an allocation that fails on this thread may throw.
bool read_ahead_may_throw();
// thread_heap.cpp: small blocks cached per thread, traded between threads in batches.
extern bool thread_heap_on;
extern const bool read_ahead_enabled;

namespace {

// Each level of the walk costs well under this much stack (its search record, the frame
// around it and a margin for the sanitizer builds); a path of path_max bytes has at most
// path_max / 2 levels. Beyond the stack actually obtained, the search refuses cleanly.
constexpr size_t stack_per_level = 1024;
constexpr size_t stack_margin = 8u << 20;      // the calls made from the deepest level
constexpr size_t floor_margin = 512u << 10;    // kept free below the deepest search
constexpr size_t fallback_margin = 128u << 10; // the same on a main stack the shell sized
constexpr size_t smallest_walk_stack = 1u << 20;
// Room for two workers reading ahead (read_ahead_policy.cpp gives one per 16 MiB).
constexpr size_t shared_heap_cache_floor = 32u << 20;

int saved_argc;
char** saved_argv;

ucontext_t walk_context;

// The walk's stack starts here; the run ends from inside the walk, never by a return.
void run_walk()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    dt_main(saved_argc, saved_argv);
}

// Freed by the new-handler before it says "Out of memory": the message may need a little.
void* emergency_reserve;
constexpr size_t emergency_reserve_size = 64u << 10;

// The new-handler. On a worker reading ahead it throws: the worker hands its directory to
// the walk, which meets the shortage itself if it is real. Anywhere else the run ends with
// the message, said once; a thread that runs short while it is being said waits for the exit,
// and a shortage while the message itself is written ends the run at once, status 1.
void out_of_memory()
{
    if (read_ahead_may_throw()) throw std::bad_alloc();
    static std::atomic<bool> said{false};
    thread_local bool saying = false;
    if (saying) _exit(1);
    if (!said.exchange(true)) {
        saying = true;
        free(emergency_reserve);
        memory_fault();
    }
    for (;;) pause();
}

// Grows the stack this is called on by `bytes` below its caller's frame, a page at a time,
// and gives it back: the pages stay mapped. Under a limit on address space a stack grows only
// while the limit has room, which the heap may take first: then the walk would fault on a
// fresh page of its stack, short of the depth its check allows, rather than end with the
// message as an allocation that fails does.
[[gnu::noinline]] void grow_stack(size_t bytes)
{
    // A page a frame, both ends touched, so that every page on the way is.
    volatile char step[4096];
    step[0] = 0;
    step[sizeof step - 1] = 0;
    if (bytes > sizeof step) grow_stack(bytes - sizeof step);
    step[0] = step[sizeof step - 1];  // after the call: the frame stays (no tail call)
}

// Address space the process may still map under a limit on it (SIZE_MAX without one).
size_t address_space_left()
{
    size_t limit = address_space_limit();
    if (limit == SIZE_MAX) return SIZE_MAX;
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    size_t used = static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return used < limit ? limit - used : 0;
}

// Runs the walk on a stack of its own, as large as a limit on address space allows; returns
// only when no such stack can be mapped (the walk ends the process itself).
void walk_on_own_stack()
{
    long page = sysconf(_SC_PAGESIZE);
    size_t size = (path_max / 2) * stack_per_level + stack_margin;
    // Under a limit on address space, a quarter of what is left of it: the rest is for the
    // listings and the workers, and a tree deeper than the stack obtained is refused with a
    // message.
    size_t space = address_space_left();
    if (size > space / 4) size = space / 4;
    for (; size >= smallest_walk_stack; size /= 2) {
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) continue;
        // A guard page below the stack, so that even a miscount faults rather than overwrites.
        mprotect(base, static_cast<size_t>(page), PROT_NONE);
        if (getcontext(&walk_context) != 0) {
            munmap(base, size);
            break;
        }
        walk_context.uc_stack.ss_sp = base;
        walk_context.uc_stack.ss_size = size;
        walk_context.uc_link = nullptr;
        makecontext(&walk_context, run_walk, 0);
        walk_stack_floor = static_cast<const char*>(base) + floor_margin;
#if defined(__SANITIZE_ADDRESS__)
        // No way back to this stack: its fake frames may go.
        __sanitizer_start_switch_fiber(nullptr, static_cast<char*>(base) + page, size - static_cast<size_t>(page));
#endif
#if defined(__SANITIZE_THREAD__)
        __tsan_switch_to_fiber(__tsan_create_fiber(0), 0);
#endif
        // setcontext, not swapcontext: nothing comes back here, and AddressSanitizer warns
        // at every swapcontext.
        setcontext(&walk_context);
        _exit(1);  // not reached: the walk ends the process itself
    }
    walk_stack_floor = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // Descriptors: the walk holds one per level that still has subdirectories to open, and
    // read-ahead some more; take what the hard limit allows.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::set_new_handler(out_of_memory);
    // Each thread's own allocator arena reserves 64 MiB of address space: under a limit on it
    // that reservation fails and every allocation of the thread becomes an mmap of its own.
    // There, all threads share the main heap.
    // Threads that share the one heap would queue for its lock at nearly every allocation
    // (the walk frees what the workers allocate): they keep small blocks cached instead, once
    // the limit leaves room for workers at all (below that, the heap is the walk's alone).
    if (address_space_limit() != SIZE_MAX) {
        mallopt(M_ARENA_MAX, 1);
        if (address_space_limit() >= shared_heap_cache_floor) thread_heap_on = true;
    }
    // Without read-ahead the heap is the walk's alone, but the walk makes a batch's job
    // records together and frees them one by one, far more of one size than the allocator's
    // own per-thread cache keeps: nearly every free took the heap's slow path. The cache
    // serves them, within the same room. With read-ahead and a heap per thread, a batch is
    // made on one worker and freed on another: without the cache each such free takes the
    // lock of the maker's heap, and each allocation on an emptied cache its own.
    if (address_space_limit() >= shared_heap_cache_floor) thread_heap_on = true;
    emergency_reserve = malloc(emergency_reserve_size);
    saved_argc = argc;
    saved_argv = argv;
    walk_on_own_stack();

    // No stack could be mapped: the walk runs on this one. The main stack grows on demand up to the
    // soft limit, which may be raised now up to the hard one (64 MiB is plenty).
    size_t allowed = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &limit) == 0) {
        rlim_t want = 64u << 20;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) want = limit.rlim_max;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
            rlim_t had = limit.rlim_cur;
            limit.rlim_cur = want;
            if (setrlimit(RLIMIT_STACK, &limit) != 0) limit.rlim_cur = had;
        }
        allowed = static_cast<size_t>(limit.rlim_cur == RLIM_INFINITY ? want : limit.rlim_cur);
    }
    // The arguments and environment above main's frame take at most a quarter of the limit.
    size_t keep = allowed - allowed / 4 > fallback_margin ? allowed - allowed / 4 - fallback_margin : 0;
    // Under a limit on address space the stack grows only as far as the limit lets it.
    size_t left = address_space_left();
    if (keep > left / 4) keep = left / 4 > fallback_margin ? left / 4 - fallback_margin : 0;
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    walk_stack_floor = reinterpret_cast<const char*>(top > keep ? top - keep : 0);
    // Under a limit on address space the stack the walk may use is taken now, before the
    // heap can take it (see grow_stack).
    if (left != SIZE_MAX && keep > 0) grow_stack(keep);
    dt_main(argc, argv);
}
