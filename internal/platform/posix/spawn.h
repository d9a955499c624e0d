#pragma once

// Part of the host platform layer: the rest of the tree reaches the host through the
// interfaces of internal/platform.
#ifndef NB_PLATFORM_LAYER
#error "a header of internal/platform/posix included outside the platform layer"
#endif

// Shared by the POSIX implementation files only: the one place that forks and executes a
// program, so that descriptor handling and the rules for the child between fork and exec
// live once.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace nb::platform::posix {

// A descriptor owned by one scope: closed when it leaves, unless released.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose ends are closed on exec, so that no child inherits them unless it is given
// one as a standard stream.
Result<Pipe> makePipe(const std::string& what);

struct SpawnSpec {
    // Where a standard stream of the child goes: a descriptor of ours, the null device, or
    // the same place as ours.
    static constexpr int kNullDevice = -1;
    static constexpr int kInherit = -2;

    std::string path;                      // the program file, already found
    std::vector<std::string> argv;         // argv[0] included
    std::vector<std::string> environment;  // the whole environment, "NAME=value"
    std::string workingDirectory;          // empty: ours
    int standardInput = kNullDevice;
    int standardOutput = kNullDevice;
    int standardError = kNullDevice;
    // Started through an intermediate process in a session of its own, so that the program
    // outlives us and is nobody's child here, as a program started from the desktop is.
    bool detached = false;
};

// Starts the program and returns its process id once it has replaced the forked child, or
// the reason the child could not change to its folder or execute the program. A program
// started without `detached` is our child: the caller waits for it.
Result<pid_t> spawn(const SpawnSpec& spec, const std::string& what);

}  // namespace nb::platform::posix
