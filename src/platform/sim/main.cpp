// The simulated DOS program: dt-sim FIXTURE [args...] loads the machine from the fixture and
// runs DT on it as "DT args...".
#include <string>
#include <vector>

#include "run.h"
#include "sim_machine.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        machine().fixture_path = "(none)";
        harness_fail("usage: dt-sim FIXTURE [args...]");
    }
    std::string error;
    if (!load_fixture(argv[1], error)) harness_fail(error);
    // DT upper-cases its path arguments in place, so it gets writable copies.
    std::vector<std::string> args;
    args.emplace_back("DT");
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> dt_argv;
    for (std::string& a : args) dt_argv.push_back(a.data());
    dt_argv.push_back(nullptr);
    dt_main(static_cast<int>(args.size()), dt_argv.data());
}
