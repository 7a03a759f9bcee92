// The simulated DOS program: dt-sim MACHINE [args...] loads the machine from a machine file
// (python3 tests/sim/fixture.py FIXTURE makes one) and runs DT on it as "DT args...";
// dt-sim --search-probe MACHINE CALL... issues search calls of its own instead.
#include <string.h>

#include <string>
#include <vector>

#include "run.h"
#include "sim_machine.h"

int main(int argc, char** argv)
{
    bool probe = argc >= 2 && strcmp(argv[1], "--search-probe") == 0;
    if (probe) {
        ++argv;
        --argc;
    }
    if (argc < 2) {
        machine().fixture_path = "(none)";
        harness_fail("usage: dt-sim [--search-probe] MACHINE [args...]");
    }
    std::string error;
    if (!load_machine(argv[1], error)) harness_fail(error);
    if (probe) search_probe(argc - 2, argv + 2);
    // DT upper-cases its path arguments in place, so it gets writable copies.
    std::vector<std::string> args;
    args.emplace_back("DT");
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> dt_argv;
    for (std::string& a : args) dt_argv.push_back(a.data());
    dt_argv.push_back(nullptr);
    dt_main(static_cast<int>(args.size()), dt_argv.data());
}
