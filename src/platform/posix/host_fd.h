// An owning file descriptor, and the DOS-path-to-host-path resolution of a start directory.
#pragma once

#include <string>
#include <string_view>

#include <errno.h>
#include <unistd.h>

// Makes a call of the walk's thread again while a signal's handler cuts it short: the
// progress tick comes to that thread, and on a file system whose calls a signal can
// interrupt (FUSE, some network ones) EINTR says nothing about the file.
template <typename Call>
auto unless_interrupted(Call call)
{
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

class host_fd {
public:
    host_fd() = default;
    explicit host_fd(int fd) : fd_(fd) {}
    host_fd(host_fd&& other) noexcept : fd_(other.release()) {}
    host_fd& operator=(host_fd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    host_fd(const host_fd&) = delete;
    host_fd& operator=(const host_fd&) = delete;
    ~host_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Turns a DOS path on drive C: into the host path it names, matching each component as DOS
// would (exact name first, else the first name equal but for ASCII case). The text that
// current_directory() handed out for "." names the working directory itself, whatever its
// name holds. False when the drive is not C, a component does not exist, or the host path
// would not fit the kernel's PATH_MAX (only a start directory is named by a whole path).
bool resolve_host_path(std::string_view dos_path, std::string& host_path);

// A host path naming the start directory that the walk opened (through its descriptor while
// it is open), so that the free space is measured on the file system actually walked.
const std::string& start_host_path();

// The lowest address the walk's stack may reach before the search refuses to go deeper; set
// by main for the thread the walk runs on.
extern const char* walk_stack_floor;

// The process's limit on address space (RLIMIT_AS), or SIZE_MAX when there is none: stacks,
// workers and the read-ahead cap are sized to fit within it.
size_t address_space_limit();
