#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norbantis-setup/setup.h"
#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/fake_process_runner.h"
#include "internal/testsupport/recording_console.h"
#include "internal/testsupport/temp_dir.h"

// Fakes of the setup program's collaborators and a temporary station folder, shared by the
// setup tests; the general fakes come from the test-support library.
namespace nb::setup::testing {

using testsupport::ConsoleLine;
using testsupport::FakeClock;
using testsupport::RecordingConsole;
using testsupport::ScopedTempDir;

class FakeSleeper final : public platform::Sleeper {
public:
    void sleep(std::chrono::milliseconds d) override { pauses.push_back(d); }
    std::vector<std::chrono::milliseconds> pauses;
};

class FakeStation final : public platform::Station {
public:
    bool isElevated() override { return elevated; }
    Status launchElevatedCopy(const std::filesystem::path& program) override {
        launched.push_back(program);
        return launchResult;
    }
    Status openInDesktopShell(std::string_view url) override {
        opened.emplace_back(url);
        if (onOpen) onOpen();
        return shellResult;
    }
    Result<std::filesystem::path> programPath() override { return program; }
    Result<std::string> computerNameDnsPhysical() override { return hostname; }
    Result<std::string> machineGuid() override { return guid; }
    platform::OsVersion osVersion() override { return os; }

    bool elevated = true;
    Status launchResult;
    std::vector<std::filesystem::path> launched;
    // Pages handed to the desktop shell, whose answer is shellResult.
    std::vector<std::string> opened;
    Status shellResult;
    std::function<void()> onOpen;
    Result<std::filesystem::path> program = std::filesystem::path("/opt/norbantis/norbantis-setup.exe");
    Result<std::string> hostname = std::string("STATION-07");
    Result<std::string> guid = std::string("6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b");
    platform::OsVersion os{10, 0, 19045};
};

// Certificate stores that record each limit, with the number of processes started before it
// (so a test sees where it fell among the certutil imports).
class FakeCertificateStores final : public platform::certstore::Stores {
public:
    struct Limit {
        std::string store;
        std::vector<std::uint8_t> der;
        std::vector<std::string> purposes;
        std::size_t processesBefore = 0;
    };
    Status limitPurposes(std::string_view store, std::span<const std::uint8_t> der,
                         std::span<const std::string_view> purposes) override {
        Limit l{std::string(store), {der.begin(), der.end()}, {}, processes != nullptr ? processes->calls.size() : 0};
        for (auto p : purposes) l.purposes.emplace_back(p);
        limits.push_back(std::move(l));
        if (auto it = failures.find(std::string(store)); it != failures.end()) return it->second;
        return {};
    }
    Result<std::vector<std::string>> purposes(std::string_view store, std::span<const std::uint8_t>) override {
        for (auto it = limits.rbegin(); it != limits.rend(); ++it) {
            if (it->store == store) return it->purposes;
        }
        return std::vector<std::string>{};
    }

    std::vector<Limit> limits;
    std::map<std::string, Error> failures;  // by store
    const testsupport::FakeProcessRunner* processes = nullptr;
};

using testsupport::FakeBehaviour;
using testsupport::FakeProcessRunner;
using testsupport::ProcessCall;

// Enrollment with scripted answers; records each call's context.
class FakeEnrollment final : public Enrollment {
public:
    FakeEnrollment();
    Result<PendingEnrollment> start(const Context& ctx, const Inventory& inventory) override;
    Result<Bootstrap> wait(const Context& ctx, const PendingEnrollment& pending) override;
    Status acknowledge(const Context& ctx, const PendingEnrollment& pending) override;

    Result<PendingEnrollment> startResult;
    Result<Bootstrap> waitResult;
    // Empty: acknowledge like the real client, which fails with the transport error once
    // the context has ended.
    std::optional<Status> ackResult;
    // Runs at each call, with the call's name, before the answer is given.
    std::function<void(const std::string&)> observe;
    std::vector<std::string> calls;
    std::vector<Context> contexts;
    std::optional<Inventory> startedWith;
};

Bootstrap sampleBundle();
PendingEnrollment samplePending();

// Test values of the build-time settings; the trust digests are for the caller to fill.
Settings testSettings();

// A complete station: temporary ProgramData and ProgramFiles, fakes for everything else.
struct Harness {
    Harness();
    Setup setup();
    // Rebuilds the environment from `env` entries.
    void setEnvironment(std::vector<std::string> entries);
    // The environment of an elevated console on the station (PATH, ProgramData,
    // ProgramFiles) plus `extra` entries.
    void setStationEnvironment(std::vector<std::string> extra);

    ScopedTempDir dir{"nb-setup-test"};
    std::filesystem::path programData;
    std::filesystem::path programFiles;
    RecordingConsole console;
    FakeClock clock;
    FakeSleeper sleeper;
    FakeProcessRunner processes;
    FakeStation station;
    FakeCertificateStores certificates;
    platform::FixedEnvironment environment;
    Settings settings = testSettings();
    PayloadFS payload;
};

// A valid set of the four trust files (made once per test program, with small keys) by
// file name; sets the digest settings of `settings` to match.
std::map<std::string, std::string> validTrustFiles(Settings& settings);

// The fourteen files of the payload set: the valid trust files and placeholder content for
// the rest.
PayloadFS fullPayload(Settings& settings);

// Opens the station to a local user without rights the way Windows leaves ProgramData by
// default: anyone may create folders in it, and nobody may remove or rename another's
// (world-writable with the sticky bit here). The temporary folder above becomes passable.
void openProgramDataToUsers(const Harness& h);

// Every path below `dir` (relative, sorted), with "@" after a symbolic link's name; links are
// not followed.
std::vector<std::string> treeOf(const std::filesystem::path& dir);

// Reads a file whole or fails the test.
std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, std::string_view text);

}  // namespace nb::setup::testing
