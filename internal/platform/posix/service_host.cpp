// The host build's service host. The station simulator's service manager (sc.exe) starts the
// service program with NORBANTIS_SCM_CHANNEL naming the service's folder; the host reports
// through files in that folder and takes controls from it:
//   state         written here: STOPPED, START_PENDING, STOP_PENDING or RUNNING
//   exit-code     written here: the exit code, decimal (written before the state it belongs to)
//   wait-hint     written here: the wait hint of the last report in milliseconds
//   stop-request  written by the manager; "shutdown" in it means the shutdown control,
//                 anything else the stop control. Removed here once delivered.
// Every file is replaced whole (temporary file, then rename), so a reader never sees half.
#include "internal/platform/service_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::platform::service {

namespace {

constexpr const char* kChannelVariable = "NORBANTIS_SCM_CHANNEL";
// Only when the kernel refuses a folder watch (too many watches on the machine) is the
// channel looked at on a timer instead.
constexpr int kControlPollMs = 250;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Wakes the control loop: when the body ends or the service changes what it accepts.
void signalWake(int fd) {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain(int fd) {
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing left
    }
}

const char* stateWord(State s) {
    switch (s) {
        case State::Stopped: return "STOPPED";
        case State::StartPending: return "START_PENDING";
        case State::StopPending: return "STOP_PENDING";
        case State::Running: return "RUNNING";
    }
    return "STOPPED";
}

class ChannelHandle final : public ServiceHandle {
public:
    ChannelHandle(std::filesystem::path channel, int wakeFd) : channel_(std::move(channel)), wakeFd_(wakeFd) {}

    Status report(const StatusReport& status) override {
        std::lock_guard lock(mu_);
        if (stopped_) return Error("service already reported stopped");
        std::uint32_t code = status.state == State::Stopped ? status.exitCode : 0;
        NB_TRY(write("exit-code", std::to_string(code) + "\n"));
        NB_TRY(write("wait-hint", std::to_string(status.waitHint.count()) + "\n"));
        NB_TRY(write("state", std::string(stateWord(status.state)) + "\n"));
        accepting_.store(status.state == State::Running && status.acceptsStop);
        if (status.state == State::Stopped) stopped_ = true;
        // A stop request that waited for the service to accept it is delivered now.
        signalWake(wakeFd_);
        return {};
    }

    bool accepting() const { return accepting_.load(); }
    bool stopped() {
        std::lock_guard lock(mu_);
        return stopped_;
    }
    const std::filesystem::path& channel() const { return channel_; }

private:
    Status write(const char* name, const std::string& text) {
        auto st = replaceFile(channel_ / name, text, Access::inherited);
        if (!st) return Error::wrap(std::string("report service status (") + name + "): %w", st.error());
        return {};
    }

    std::filesystem::path channel_;
    int wakeFd_;
    std::mutex mu_;
    bool stopped_ = false;
    std::atomic<bool> accepting_{false};
};

}  // namespace

Status runServiceDispatcher(const ServiceDefinition& definition) {
    auto channel = systemEnvironment().get(kChannelVariable);
    if (!channel || channel->empty()) {
        return Error::withDetail("the service process could not connect to the service controller (" +
                                     std::string(kChannelVariable) + " is not set)",
                                 ErrorKind::Generic, NotStartedByManager{});
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(*channel, ec)) {
        return Error("the service process could not connect to the service controller (channel " + *channel +
                     " is not a folder)");
    }

    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return Error("the service process could not connect to the service controller (eventfd: " +
                     std::string(std::strerror(errno)) + ")");
    }
    // The manager writes its requests as files into the channel, so a watch on the folder
    // lets the host sleep until one arrives instead of looking a few times a second.
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    bool watching = watch.get() >= 0 &&
                    ::inotify_add_watch(watch.get(), channel->c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) >= 0;

    ChannelHandle handle{std::filesystem::path(*channel), wake.get()};
    std::atomic<bool> finished{false};
    std::thread body([&] {
        definition.main(handle);
        finished.store(true);
        signalWake(wake.get());
    });

    const auto requestPath = handle.channel() / "stop-request";
    while (!finished.load()) {
        if (handle.accepting() && std::filesystem::exists(requestPath, ec)) {
            auto text = readFileLimited(requestPath, 64);
            std::filesystem::remove(requestPath, ec);
            Control control = text.ok() && str::equalFoldAscii(str::trimSpace(*text), "shutdown") ? Control::Shutdown
                                                                                                   : Control::Stop;
            if (definition.onControl) definition.onControl(control);
        }
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {watching ? watch.get() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, watching ? -1 : kControlPollMs);
        if (n < 0 && errno != EINTR) {
            // Never expected; a timer keeps the controls working rather than spinning.
            ::usleep(kControlPollMs * 1000);
            continue;
        }
        drain(wake.get());
        if (watching) drain(watch.get());
    }
    body.join();

    if (!handle.stopped()) {
        NB_TRY(handle.report(StatusReport{State::Stopped, 1, std::chrono::milliseconds(0), false}));
    }
    return {};
}

}  // namespace nb::platform::service
