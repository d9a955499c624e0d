#pragma once

// A kernel handle (file, folder, pipe, process, token), closed when it goes out of scope.
#include <windows.h>

#include <utility>

namespace nb::platform::win32 {

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() { close(); }
    // Closes the handle and tells whether Windows took the close: a write may fail only then.
    bool close() { return h_ == nullptr || CloseHandle(std::exchange(h_, nullptr)); }

private:
    HANDLE h_ = nullptr;
};

}  // namespace nb::platform::win32
