#include "internal/platform/clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/fake_process_runner.h"

namespace nb::platform {
namespace {

using testsupport::FakeBehaviour;
using testsupport::FakeProcessRunner;

TEST(Clipboard, FeedsTheTextToClipExeInAHiddenWindow) {
    FakeProcessRunner runner;
    const std::string text = "Support-Bericht: Prüfung\r\nzweite Zeile\n";
    ASSERT_TRUE(copyToClipboard(runner, text).ok());
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_FALSE(runner.calls[0].detached);
    const auto& spec = runner.calls[0].spec;
    EXPECT_EQ(spec.program, "clip.exe");
    EXPECT_TRUE(spec.args.empty());
    EXPECT_EQ(spec.input, ProcessSpec::Input::Pipe);
    EXPECT_TRUE(spec.hiddenWindow);
    EXPECT_EQ(runner.calls[0].input, text);
    EXPECT_TRUE(runner.calls[0].inputClosed);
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
        FakeProcessRunner runner;
        runner.behave = [&c](const ProcessSpec&) {
            return FakeBehaviour{.exitCode = c.exitCode, .output = c.output, .startError = c.startError};
        };
        auto st = copyToClipboard(runner, "text");
        ASSERT_FALSE(st.ok());
        for (const auto& part : c.expected) EXPECT_NE(st.error().message().find(part), std::string::npos) << st.error().message();
        EXPECT_EQ(st.error().message().find(std::string(201, 'x')), std::string::npos);
    }
}

TEST(Clipboard, OpensTheFileThroughFileProtocolHandlerWithoutWaiting) {
    FakeProcessRunner runner;
    ASSERT_TRUE(openInDefaultViewer(runner, "/station/Norbantis Agent/support/report.txt").ok());
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_TRUE(runner.calls[0].detached);
    EXPECT_EQ(runner.calls[0].spec.program, "rundll32.exe");
    EXPECT_EQ(runner.calls[0].spec.args,
              (std::vector<std::string>{"url.dll,FileProtocolHandler", "/station/Norbantis Agent/support/report.txt"}));

    runner.behave = [](const ProcessSpec&) {
        return FakeBehaviour{.startError = Error("exec: \"rundll32.exe\": executable file not found in %PATH%")};
    };
    EXPECT_FALSE(openInDefaultViewer(runner, "/x.txt").ok());
}

}  // namespace
}  // namespace nb::platform
