#include "internal/platform/clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nb::platform {
namespace {

// Records what would have been started and plays a child with a chosen exit code.
class FakeRunner final : public ProcessRunner {
public:
    struct Child final : ChildProcess {
        FakeRunner* owner;
        explicit Child(FakeRunner* o) : owner(o) {}
        Status writeInput(std::span<const std::uint8_t> data) override {
            owner->input.append(data.begin(), data.end());
            return {};
        }
        Status closeInput() override {
            owner->inputClosed = true;
            return {};
        }
        Result<int> wait() override { return owner->exitCode; }
        void terminate() override {}
        std::string output() const override { return owner->childOutput; }
        long pid() const override { return 42; }
    };

    Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
        started.push_back(spec);
        if (startError) return *startError;
        return std::unique_ptr<ChildProcess>(new Child(this));
    }
    Status startDetached(const ProcessSpec& spec) override {
        detached.push_back(spec);
        if (startError) return *startError;
        return {};
    }

    std::vector<ProcessSpec> started, detached;
    std::string input;
    bool inputClosed = false;
    int exitCode = 0;
    std::string childOutput;
    std::optional<Error> startError;
};

TEST(Clipboard, FeedsTheTextToClipExeInAHiddenWindow) {
    FakeRunner runner;
    const std::string text = "Support-Bericht: Prüfung\r\nzweite Zeile\n";
    ASSERT_TRUE(copyToClipboard(runner, text).ok());
    ASSERT_EQ(runner.started.size(), 1u);
    const auto& spec = runner.started[0];
    EXPECT_EQ(spec.program, "clip.exe");
    EXPECT_TRUE(spec.args.empty());
    EXPECT_EQ(spec.input, ProcessSpec::Input::Pipe);
    EXPECT_TRUE(spec.hiddenWindow);
    EXPECT_EQ(runner.input, text);
    EXPECT_TRUE(runner.inputClosed);
}

TEST(Clipboard, ReportsFailuresWithTheCommandsOutput) {
    struct Case {
        const char* name;
        int exitCode;
        std::string output;
        std::optional<Error> startError;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"non-zero exit", 3, "  clip: no session\n", std::nullopt, {"code 3", "clip: no session"}},
        {"long output is cut", 1, std::string(500, 'x'), std::nullopt, {"code 1: " + std::string(200, 'x')}},
        {"not startable", 0, "", Error("exec: \"clip.exe\": executable file not found in %PATH%"), {"not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.exitCode = c.exitCode;
        runner.childOutput = c.output;
        runner.startError = c.startError;
        auto st = copyToClipboard(runner, "text");
        ASSERT_FALSE(st.ok());
        for (const auto& part : c.expected) EXPECT_NE(st.error().message().find(part), std::string::npos) << st.error().message();
        EXPECT_EQ(st.error().message().find(std::string(201, 'x')), std::string::npos);
    }
}

TEST(Clipboard, OpensTheFileThroughFileProtocolHandlerWithoutWaiting) {
    FakeRunner runner;
    ASSERT_TRUE(openInDefaultViewer(runner, "/station/Norbantis Agent/support/report.txt").ok());
    EXPECT_TRUE(runner.started.empty());
    ASSERT_EQ(runner.detached.size(), 1u);
    EXPECT_EQ(runner.detached[0].program, "rundll32.exe");
    EXPECT_EQ(runner.detached[0].args,
              (std::vector<std::string>{"url.dll,FileProtocolHandler", "/station/Norbantis Agent/support/report.txt"}));

    runner.startError = Error("exec: \"rundll32.exe\": executable file not found in %PATH%");
    EXPECT_FALSE(openInDefaultViewer(runner, "/x.txt").ok());
}

}  // namespace
}  // namespace nb::platform
