#include "cmd/norbantis-smaart-capture/capture.h"

#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/testsupport/recording_console.h"

namespace nb::capture {
namespace {

using testsupport::RecordingConsole;

TEST(CaptureTool, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool versionLine;
        std::string firstError;  // prefix; empty when the first error line is the usage
    };
    const Case cases[] = {
        {{"-version"}, 0, true, ""},
        {{"--version"}, 0, true, ""},
        {{"-help"}, 0, false, "Usage of norbantis-smaart-capture:"},
        {{}, 1, false, "NB-AGT-SMAART-CAPTURE-001 Smaart capture is not available in this build"},
        {{"-out", "C:\\capture"}, 2, false, "NB-AGT-SMAART-CAPTURE-001 flag provided but not defined: -out"},
        {{"-version", "C:\\capture"}, 2, false, "NB-AGT-SMAART-CAPTURE-001 unexpected argument: C:\\capture"},
        {{"capture"}, 2, false, "NB-AGT-SMAART-CAPTURE-001 unexpected argument: capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        RecordingConsole console;
        EXPECT_EQ(run(c.args, console), c.exitCode);
        if (c.versionLine) {
            EXPECT_EQ(console.outLines, std::vector<std::string>{buildinfo::versionJson()});
            EXPECT_TRUE(console.errLines.empty());
            continue;
        }
        EXPECT_TRUE(console.outLines.empty());
        ASSERT_FALSE(console.errLines.empty());
        EXPECT_EQ(console.errLines.front().rfind(c.firstError, 0), 0u) << console.errLines.front();
        // The usage names the one mode this build has.
        EXPECT_NE(console.errLines.back().find("This build has one mode"), std::string::npos);
    }
}

}  // namespace
}  // namespace nb::capture
