#pragma once

// A handle of the service control manager or of one of its services, closed when it goes
// out of scope.
#include <windows.h>

#include <utility>

namespace nb::platform::win32 {

class ScHandle {
public:
    ScHandle() = default;
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ScHandle& operator=(ScHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() { close(); }

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void close() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
        handle_ = nullptr;
    }
    SC_HANDLE handle_ = nullptr;
};

}  // namespace nb::platform::win32
