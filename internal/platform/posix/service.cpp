// The host build's service host. The station simulator's service manager (sc.exe) starts the
// service program with NORBANTIS_SCM_CHANNEL naming the service's folder; the host reports
// through files in that folder and takes controls from it:
//   state         written here: STOPPED, START_PENDING, STOP_PENDING or RUNNING
//   exit-code     written here: the exit code, decimal (written before the state it belongs to)
//   wait-hint     written here: the wait hint of the last report in milliseconds
//   stop-request  written by the manager; "shutdown" in it means the shutdown control,
//                 anything else the stop control. Removed here once delivered.
// Every file is replaced whole (temporary file, then rename), so a reader never sees half.
#include "internal/platform/service.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/system.h"

namespace nb::platform::service {

namespace {

constexpr const char* kChannelVariable = "NORBANTIS_SCM_CHANNEL";
constexpr std::chrono::milliseconds kControlPoll{250};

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
    explicit ChannelHandle(std::filesystem::path channel) : channel_(std::move(channel)) {}

    Status report(const StatusReport& status) override {
        std::lock_guard lock(mu_);
        if (stopped_) return Error("service already reported stopped");
        std::uint32_t code = status.state == State::Stopped ? status.exitCode : 0;
        NB_TRY(write("exit-code", std::to_string(code) + "\n"));
        NB_TRY(write("wait-hint", std::to_string(status.waitHint.count()) + "\n"));
        NB_TRY(write("state", std::string(stateWord(status.state)) + "\n"));
        accepting_.store(status.state == State::Running && status.acceptsStop);
        if (status.state == State::Stopped) stopped_ = true;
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
        auto st = replaceFile(channel_ / name, text, /*ownerOnly=*/false);
        if (!st) return Error::wrap(std::string("report service status (") + name + "): %w", st.error());
        return {};
    }

    std::filesystem::path channel_;
    std::mutex mu_;
    bool stopped_ = false;
    std::atomic<bool> accepting_{false};
};

}  // namespace

Status runServiceDispatcher(const ServiceDefinition& definition) {
    auto channel = getEnv(kChannelVariable);
    if (!channel || channel->empty()) {
        return Error("the service process could not connect to the service controller (" +
                     std::string(kChannelVariable) + " is not set)");
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(*channel, ec)) {
        return Error("the service process could not connect to the service controller (channel " + *channel +
                     " is not a folder)");
    }

    ChannelHandle handle{std::filesystem::path(*channel)};
    std::mutex finishedMu;
    std::condition_variable finishedCv;
    bool finished = false;
    std::thread body([&] {
        definition.main(handle);
        std::lock_guard lock(finishedMu);
        finished = true;
        finishedCv.notify_all();
    });

    // The channel has no way to signal a new request, so it is looked at a few times a second
    // while the service takes controls; the body's end is signalled and ends the watch at once.
    const auto requestPath = handle.channel() / "stop-request";
    std::unique_lock lock(finishedMu);
    while (!finishedCv.wait_for(lock, kControlPoll, [&] { return finished; })) {
        if (!handle.accepting() || !std::filesystem::exists(requestPath, ec)) continue;
        lock.unlock();
        auto text = readFileLimited(requestPath, 64);
        std::filesystem::remove(requestPath, ec);
        Control control = text.ok() && str::equalFoldAscii(str::trimSpace(*text), "shutdown") ? Control::Shutdown
                                                                                               : Control::Stop;
        if (definition.onControl) definition.onControl(control);
        lock.lock();
    }
    lock.unlock();
    body.join();

    if (!handle.stopped()) {
        NB_TRY(handle.report(StatusReport{State::Stopped, 1, std::chrono::milliseconds(0), false}));
    }
    return {};
}

}  // namespace nb::platform::service
