#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/platform/net.h"

// A stand-in for Smaart's WebSocket API, for tests: it speaks the commissioning dialogue
// (ask whether authentication is required, send the password, ask for the active calibrated
// inputs) on the loopback address and keeps one switch, whether sound-level logging runs.
// The logging shortcut (Alt+L) flips that switch, as it does in Smaart.
namespace nb::smaartsim {

struct Options {
    std::uint16_t port = 0;           // 0: any free port
    std::string password;             // empty: the API asks for no password
    bool logging = false;             // logging at start
    std::string product = "Smaart Suite";
    std::string build = "9.1.6";
    std::string apiPath = "/api/v4/";
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts listening; connections are served on threads of their own until stop().
    Status start();
    void stop();
    std::uint16_t port() const;

    bool logging() const { return logging_.load(); }
    void setLogging(bool on);

    // A key chord typed into the main window ("Alt+L" flips logging; others do nothing).
    void pressKeys(std::string_view chord);

    // Called after every change of the logging switch (the program mirrors it into a file).
    void onLoggingChange(std::function<void(bool)> fn);

    // The answer to one request of a connection; `authenticated` is the connection's state.
    std::string answer(std::string_view request, bool& authenticated) const;

private:
    void serve(std::unique_ptr<platform::TcpConnection> conn);

    Options options_;
    std::atomic<bool> logging_;
    std::unique_ptr<platform::TcpListener> listener_;
    Context ctx_;
    Context::CancelFn cancel_;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::function<void(bool)> onChange_;
};

}  // namespace nb::smaartsim
