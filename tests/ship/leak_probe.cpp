// Preloaded into dt by test_sanitized.py, in the sanitizer build only: blocks allocated at
// start and dropped, a leak that the leak check at dt's exit must report.
#include <stdlib.h>

static void* volatile last_block;

__attribute__((constructor)) static void leak_at_start()
{
    for (int i = 0; i < 64; ++i) last_block = malloc(100 + static_cast<size_t>(i));
    last_block = nullptr;
}
