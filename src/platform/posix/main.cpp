// The host program's entry: prepares the process, then hands over to run control.
#include <sys/resource.h>

#include "run.h"

int main(int argc, char** argv)
{
    // Every level of the walk keeps its directory open, so a deep tree needs as many
    // descriptors as it has levels.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    dt_main(argc, argv);
}
