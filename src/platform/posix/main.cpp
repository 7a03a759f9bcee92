// The host program's entry: prepares the process, then runs the walk on a thread whose stack
// holds the deepest tree a path can name, whatever stack limit the shell set.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "dos_services.h"
#include "host_fd.h"
#include "run.h"

namespace {

// Each level of the walk costs well under this much stack (its search record, the frame
// around it and a margin for the sanitizer builds); a path of path_max bytes has at most
// path_max / 2 levels. Beyond the stack actually obtained, the search refuses cleanly.
constexpr size_t stack_per_level = 1024;
constexpr size_t stack_margin = 8u << 20;      // the calls made from the deepest level
constexpr size_t floor_margin = 512u << 10;    // kept free below the deepest search
constexpr size_t fallback_margin = 128u << 10; // the same on a main stack the shell sized
constexpr size_t smallest_walk_stack = 2u << 20;

int saved_argc;
char** saved_argv;

void* run_walk(void*)
{
    dt_main(saved_argc, saved_argv);
}

[[noreturn]] void out_of_memory()
{
    // Said once, by the first thread to run short; any other waits for the exit.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) memory_fault();
    for (;;) pause();
}

// Starts the walk on a thread with a stack of its own, as large as a limit on address space
// allows; false when no such thread can start.
bool walk_on_own_stack()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    long page = sysconf(_SC_PAGESIZE);
    size_t size = (path_max / 2) * stack_per_level + stack_margin;
    // Under a limit on address space, an eighth of it: the rest is for the listings and the
    // workers, and a tree deeper than the stack obtained is refused with a message.
    size_t space = address_space_limit();
    if (size > space / 8) size = space / 8;
    for (; size >= smallest_walk_stack; size /= 2) {
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) continue;
        // A guard page below the stack, so that even a miscount faults rather than overwrites.
        mprotect(base, static_cast<size_t>(page), PROT_NONE);
        pthread_t thread;
        if (pthread_attr_setstack(&attr, base, size) == 0) {
            walk_stack_floor = static_cast<const char*>(base) + floor_margin;
            if (pthread_create(&thread, &attr, run_walk, nullptr) == 0) {
                pthread_attr_destroy(&attr);
                // Signals are the walk's: its thread holds the terminal in the key read and
                // puts the settings back before a signal ends the run.
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                pthread_join(thread, nullptr);  // the walk ends the process itself
                return true;
            }
        }
        munmap(base, size);
    }
    walk_stack_floor = nullptr;
    pthread_attr_destroy(&attr);
    return false;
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
    // Each thread's own allocator arena reserves 64 MiB of address space: under a limit on
    // it, the threads share two.
    if (address_space_limit() != SIZE_MAX) mallopt(M_ARENA_MAX, 2);
    saved_argc = argc;
    saved_argv = argv;
    if (walk_on_own_stack()) return 0;

    // No thread could start: the walk runs here. The main stack grows on demand up to the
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
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    walk_stack_floor = reinterpret_cast<const char*>(top > keep ? top - keep : 0);
    dt_main(argc, argv);
}
