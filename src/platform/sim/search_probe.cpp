// dt-sim --search-probe MACHINE CALL...: directory-search calls issued as listed, in any order,
// without DT's walk, so that the tests can show that a call out of the order that
// dos_services.h states fails loudly. Only dt-sim, a test program, has this.
//   first<N>=PATTERN   find first of PATTERN into record N (0-3), all attributes
//   next<N>            find next on record N
//   copy<N>to<M>       record N copied over record M
// Each call writes "CALL NAME", or "CALL -" when it returns false, on standard output.
#include <string.h>

#include <string>
#include <string_view>

#include "dos_services.h"
#include "sim_machine.h"

namespace {

constexpr int record_count = 4;
find_record records[record_count];

// The record that `text` names by its one digit, or null.
find_record* record_at(std::string_view text)
{
    if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + record_count) return nullptr;
    return &records[text[0] - '0'];
}

void answer(std::string_view call, bool found, const find_record& rec)
{
    std::string line(call);
    line += ' ';
    line += found ? record_name(rec) : "-";
    line += '\n';
    write_text(stdout_handle, line.c_str());
}

}  // namespace

void search_probe(int count, char** calls)
{
    for (int i = 0; i < count; ++i) {
        std::string_view call = calls[i];
        find_record* rec = nullptr;
        if (call.starts_with("first") && call.find('=') == 6) {
            rec = record_at(call.substr(5, 1));
            if (rec != nullptr) answer(call, find_first(calls[i] + 7, attr_all, *rec), *rec);
        } else if (call.starts_with("next")) {
            rec = record_at(call.substr(4));
            if (rec != nullptr) answer(call, find_next(*rec), *rec);
        } else if (call.starts_with("copy") && call.size() == 8 && call.substr(5, 2) == "to") {
            find_record* to = record_at(call.substr(7, 1));
            rec = record_at(call.substr(4, 1));
            if (rec != nullptr && to != nullptr) memcpy(to, rec, sizeof *to);
            if (to == nullptr) rec = nullptr;
        }
        if (rec == nullptr) harness_fail("search probe: bad call '" + std::string(call) + "'");
    }
    exit_process(0);
}
