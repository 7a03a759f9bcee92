// Directory descriptors shared by ownership: see dir_fd.h.
#include "dir_fd.h"

#include <unistd.h>

std::atomic<long> worker_fds{0};
std::atomic<long> open_dir_fds{0};
std::atomic<bool> worker_waits_for_fd{false};

dir_fd::dir_fd(int fd, fd_owner owner) : fd_(fd), owner_(owner)
{
    ++open_dir_fds;
}

dir_fd::~dir_fd()
{
    ::close(fd_);
    --open_dir_fds;
    if (owner_ != fd_owner::worker) return;
    // The count falls only once the descriptor is really closed; a waiting worker set its
    // flag before it looked at the count, so one of the two always sees the other.
    worker_fds.fetch_sub(1);
    if (worker_waits_for_fd.load()) worker_fd_closed();
}
