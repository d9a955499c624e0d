#include "internal/platform/filesystem.h"
#include "internal/supportcollect/writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/platform/system.h"
#include "internal/testsupport/fake_process_runner.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::supportcollect {
namespace {

namespace fs = std::filesystem;

using testsupport::FakeBehaviour;
using testsupport::FakeProcessRunner;

class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        report_.bootId = "6f1c1a1e-4b1d-4c3a-9f0e-2d8e7b5a1c00";
        report_.generatedAt = "2026-07-01T08:30:00Z";
        report_.checks = {{"agent_service", CheckStatus::Fail, "NorbantisAgent is STOPPED"}};
    }
    testsupport::ScopedTempDir dir_{"nb-writer"};
    fs::path root_ = dir_.path();
    SupportReport report_;
};

TEST_F(Writer, WritesThreeOwnerOnlyFilesIntoANewFolder) {
    auto folder = root_ / "Norbantis" / "Agent" / "support";
    auto written = writeReport(report_, folder, std::chrono::system_clock::now());
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written->textFile, folder / "norbantis-support-20260701T083000Z-6f1c1a1e.txt");
    EXPECT_EQ(written->jsonFile, folder / "norbantis-support-20260701T083000Z-6f1c1a1e.json");
    EXPECT_EQ(written->zipFile, folder / "norbantis-support-20260701T083000Z-6f1c1a1e.zip");
    EXPECT_EQ(*platform::readFile(written->textFile), renderText(report_));
    EXPECT_EQ(*platform::readFile(written->jsonFile), renderJson(report_));
    EXPECT_EQ(written->text, renderText(report_));
    for (const auto& f : {written->textFile, written->jsonFile, written->zipFile}) {
        SCOPED_TRACE(f.string());
        auto perms = fs::status(f).permissions();
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    // The package holds both forms; unzip reads them back unchanged.
    platform::ProcessSpec unzip{.program = "unzip", .args = {"-p", written->zipFile.string(), "support-report.json"},
                                .output = platform::ProcessSpec::Output::Capture};
    auto outcome = platform::runProcess(platform::systemProcessRunner(), unzip);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->output, renderJson(report_));
}

TEST_F(Writer, FailsWhenTheFolderCannotBeMade) {
    ASSERT_TRUE(platform::writeFile(root_ / "support", "a file, not a folder", platform::Access::inherited).ok());
    auto written = writeReport(report_, root_ / "support", std::chrono::system_clock::now());
    EXPECT_FALSE(written.ok());
}

TEST_F(Writer, HandsTheTextToTheClipboardAndTheFileToTheViewer) {
    WrittenReport written{root_ / "r.txt", root_ / "r.json", root_ / "r.zip", "Bericht\r\n"};
    FakeProcessRunner runner;
    ASSERT_TRUE(handOver(runner, written).ok());
    ASSERT_EQ(runner.programs(), (std::vector<std::string>{"clip.exe", "rundll32.exe"}));
    EXPECT_EQ(runner.calls[0].input, "Bericht\r\n");
    EXPECT_TRUE(runner.calls[1].detached);
    EXPECT_EQ(runner.calls[1].spec.args.back(), (root_ / "r.txt").string());

    // One failing step does not keep the other from being tried.
    FakeProcessRunner failing;
    failing.behave = [](const platform::ProcessSpec&) { return FakeBehaviour{.exitCode = 1}; };
    auto st = handOver(failing, written);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(failing.programs(), (std::vector<std::string>{"clip.exe", "rundll32.exe"}));
    EXPECT_NE(st.error().message().find("clip.exe exited with code 1"), std::string::npos);
}

}  // namespace
}  // namespace nb::supportcollect
