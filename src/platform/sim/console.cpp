// The simulated console: the device word of standard output, the BIOS row byte, the key
// queue that standard input holds, and the progress line.
#include <string>

#include "dos_services.h"
#include "sim_machine.h"

bool stdout_is_char_device() { return (machine().stdout_info & 0x80) != 0; }

uint8_t bios_rows_byte() { return machine().bios_rows_byte; }

// As on DOS, whose console wraps a long line itself: the progress text goes out as it stands.
bool write_progress(const char* text) { return write_text(stderr_handle, text); }

uint8_t read_key()
{
    sim_machine& m = machine();
    // Real DOS would wait for a key for ever; a case that runs out must fail, not hang.
    if (m.keys_read >= m.keys.size())
        harness_fail("DT waited for key " + std::to_string(m.keys_read + 1) + " but 'keys' holds " +
                     std::to_string(m.keys.size()));
    return m.keys[m.keys_read++];
}
