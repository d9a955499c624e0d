#include "internal/agentruntime/runtime.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/buffer/buffer.h"
#include "internal/platform/clock.h"
#include "internal/platform/filesystem.h"
#include "internal/runtimehealth/runtimehealth.h"

namespace nb::agentruntime {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kRefreshTimeout{20};

// Runs the runtime's tasks on threads of their own. The first task that fails (or throws)
// ends them all; its error is the runtime's.
class TaskGroup {
public:
    using Body = std::function<Status(const Context& ctx, const std::function<void()>& ready)>;

    explicit TaskGroup(const Context& parent) {
        auto [ctx, cancel] = Context::withCancel(parent);
        ctx_ = std::make_unique<Context>(ctx);
        cancel_ = cancel;
    }
    ~TaskGroup() { stop(); }

    void start(std::string name, Body body) {
        {
            std::lock_guard lock(mu_);
            ++pending_;
        }
        threads_.emplace_back([this, name = std::move(name), body = std::move(body)] {
            bool announced = false;
            auto ready = [&] {
                if (announced) return;
                announced = true;
                std::lock_guard lock(mu_);
                --pending_;
                cv_.notify_all();
            };
            Status st;
            try {
                st = body(*ctx_, ready);
            } catch (const std::exception& e) {
                st = Error("task " + name + " panicked: " + e.what());
            } catch (...) {
                st = Error("task " + name + " panicked");
            }
            if (st.ok() && !ctx_->done()) st = Error("task " + name + " ended unexpectedly");
            std::lock_guard lock(mu_);
            if (!st.ok() && !failure_) failure_ = st.error();
            if (!announced) --pending_;
            cancel_();
            cv_.notify_all();
        });
    }

    // Waits until every task has said it is ready; fails when one failed first.
    Status waitReady() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return pending_ == 0 || failure_.has_value() || ctx_->done(); });
        if (failure_) return *failure_;
        if (ctx_->done()) return *ctx_->err();
        return {};
    }

    // Waits until the parent context ends or a task fails; returns the failure, if any.
    Status wait() {
        while (!ctx_->done()) (void)ctx_->sleepFor(Context::Clock::duration::max());
        stop();
        std::lock_guard lock(mu_);
        if (failure_) return *failure_;
        return {};
    }

    void stop() {
        if (cancel_) cancel_();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

private:
    std::unique_ptr<Context> ctx_;
    Context::CancelFn cancel_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = 0;
    std::optional<Error> failure_;
};

class HealthWriter {
public:
    HealthWriter(const Settings& s, platform::Clock& clock) : settings_(s), clock_(clock) {
        record_.bootId = s.bootId;
        record_.agent = s.build;
        record_.startedAt = nb::formatUtcSeconds(clock.now());
    }
    Status write(std::string_view state) {
        record_.state = std::string(state);
        record_.updatedAt = nb::formatUtcSeconds(clock_.now());
        return runtimehealth::write(settings_.dataDirectory, record_);
    }

private:
    const Settings& settings_;
    platform::Clock& clock_;
    runtimehealth::Record record_;
};

void checkClockOffset(const Settings& s, Dependencies& deps, const deviceapi::FetchedConfig& got) {
    auto offset = std::chrono::duration_cast<std::chrono::seconds>(got.verified.serverTime - deps.clock.now());
    if (offset < -s.clockOffsetWarning || offset > s.clockOffsetWarning) {
        deps.log.warn(str::format("server clock differs from the station clock by %lld s",
                                  static_cast<long long>(offset.count())));
    }
}

// The device configuration for start-up: fetched and cached, else the cached copy.
Result<deviceapi::DeviceConfig> obtainConfig(const Context& ctx, const Settings& s, Dependencies& deps) {
    auto [fetchCtx, cancel] = Context::withTimeout(ctx, s.startupFetchTimeout);
    auto fetched = deps.config.fetch(fetchCtx);
    cancel();
    if (fetched) {
        checkClockOffset(s, deps, *fetched);
        // A refused configuration is neither cached nor replaced by the cached one: the
        // server asked for it, and the station's administrator has to see that.
        NB_TRY(deviceapi::checkStationPaths(fetched->config, deviceapi::agentFolderOf(s.dataDirectory)));
        if (auto st = deviceapi::saveCachedDeviceConfig(s.dataDirectory, fetched->body); !st) {
            deps.log.warn(st.error().message());
        }
        return std::move(fetched->config);
    }
    if (ctx.done()) return *ctx.err();
    deps.log.warn("device config fetch failed, using the cached copy: " + fetched.error().message());
    auto cached = deviceapi::loadCachedDeviceConfig(s.dataDirectory);
    if (!cached) {
        return Error("obtain device config: " + fetched.error().message() + "; " + cached.error().message());
    }
    NB_TRY(deviceapi::checkStationPaths(*cached, deviceapi::agentFolderOf(s.dataDirectory)));
    return cached;
}

// The coordinator: owns the runtime state and its timers. Today that is the periodic
// re-fetch of the device configuration, which ends the runtime when the server changed it.
Status coordinator(const Context& ctx, const std::function<void()>& ready, const Settings& s, Dependencies deps,
                   const deviceapi::DeviceConfig& current) {
    ready();
    while (true) {
        if (ctx.sleepFor(s.configRefreshInterval)) return {};
        auto [fetchCtx, cancel] = Context::withTimeout(ctx, kRefreshTimeout);
        auto got = deps.config.fetch(fetchCtx);
        cancel();
        if (ctx.done()) return {};
        if (!got) {
            deps.log.warn("device config refresh failed: " + got.error().message());
            continue;
        }
        checkClockOffset(s, deps, *got);
        NB_TRY(deviceapi::checkStationPaths(got->config, deviceapi::agentFolderOf(s.dataDirectory)));
        if (got->config != current) {
            if (auto st = deviceapi::saveCachedDeviceConfig(s.dataDirectory, got->body); !st) {
                deps.log.warn(st.error().message());
            }
            return Error(std::string(kConfigChangedMessage));
        }
    }
}

Status startAndRun(const Context& ctx, const Settings& s, Dependencies deps, HealthWriter& health,
                   const std::function<void()>& onRunning) {
    if (auto st = platform::createFolders(s.dataDirectory, platform::Access::administratorsOnly); !st) {
        return Error::wrap("prepare data folder: %w", st.error());
    }
    NB_TRY(health.write(runtimehealth::kInitializing));

    auto config = obtainConfig(ctx, s, deps);
    if (!config) return config.error();
    if (config->device.id != s.deviceId) {
        return Error("server device configuration names device \"" + config->device.id + "\", not this station's \"" +
                     s.deviceId + "\"");
    }

    // The runtime's two buffer connections, held for as long as the tasks run.
    auto connections = buffer::open(s.dataDirectory);
    if (!connections) return connections.error();

    const deviceapi::DeviceConfig current = std::move(*config);
    TaskGroup tasks(ctx);  // declared last: its threads end before what they use goes away
    tasks.start("coordinator", [&](const Context& c, const std::function<void()>& ready) {
        return coordinator(c, ready, s, deps, current);
    });
    if (auto st = tasks.waitReady(); !st) {
        tasks.stop();
        if (ctx.done()) return {};
        return st;
    }
    if (auto st = health.write(runtimehealth::kRunning); !st) {
        tasks.stop();
        return st;
    }
    deps.log.info("runtime running bootId=" + s.bootId);
    onRunning();
    return tasks.wait();
}

}  // namespace

Status run(const Context& ctx, const Settings& settings, Dependencies deps, const std::function<void()>& onRunning) {
    HealthWriter health(settings, deps.clock);
    Status result = startAndRun(ctx, settings, deps, health, onRunning);
    // A stop during start-up is a stop, not a failure.
    if (!result.ok() && ctx.done() && (result.error().is(ErrorKind::Canceled))) result = okStatus();
    if (auto st = health.write(runtimehealth::kStopped); !st) deps.log.warn(st.error().message());
    return result;
}

}  // namespace nb::agentruntime
