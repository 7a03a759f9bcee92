// Sharing directory descriptors: one open directory, shared by its job, by a lister reading
// it and by an open of a subdirectory in flight, closed when the last of them lets go.
//
// Invariants: a descriptor closes exactly once, in the destructor, never while the pool lock
// is held (a release under the lock goes through let_go_locked, read_ahead_pool.h); one a
// worker opened counts against the workers' share from before its open until after its close.
#pragma once

#include <atomic>

enum class fd_owner : unsigned char { walk, worker };

class dir_fd {
public:
    dir_fd(int fd, fd_owner owner);
    ~dir_fd();
    dir_fd(const dir_fd&) = delete;
    dir_fd& operator=(const dir_fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
    fd_owner owner_;
};

// Descriptors workers opened that are still open, or about to be opened.
extern std::atomic<long> worker_fds;
// Directory descriptors open now, of every owner.
extern std::atomic<long> open_dir_fds;
// Set by a worker that waits for one of the workers' descriptors to close.
extern std::atomic<bool> worker_waits_for_fd;

// Called after a worker's descriptor closed (read_ahead_lock.cpp): wakes a waiting worker.
void worker_fd_closed();
