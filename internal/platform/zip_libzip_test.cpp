#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "internal/platform/filesystem.h"
#include "internal/platform/process.h"
#include "internal/platform/zip.h"

namespace nb::platform::zip {
namespace {

namespace fs = std::filesystem;

class ZipArchive : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nb-zip-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the standard unzip command on the archive.
    ProcessOutcome unzip(const std::vector<std::string>& args) {
        ProcessSpec spec;
        spec.program = "unzip";
        spec.args = args;
        spec.output = ProcessSpec::Output::Capture;
        auto outcome = runProcess(systemProcessRunner(), spec);
        EXPECT_TRUE(outcome.ok()) << outcome.error().message();
        return outcome.ok() ? *outcome : ProcessOutcome{-1, ""};
    }

    fs::path dir_;
};

TEST_F(ZipArchive, StandardUnzipReadsEveryEntryBack) {
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
    const std::vector<Entry> entries = {
        {"report.txt", "Support-Bericht\nÄnderung: ü\n", std::chrono::system_clock::now()},
        {"logs/agent.log", binary, std::chrono::system_clock::now()},
        {"empty.json", "", std::chrono::system_clock::now()},
    };
    auto bytes = build(entries);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto file = dir_ / "package.zip";
    ASSERT_TRUE(writeFile(file, *bytes, Access::inherited).ok());

    auto test = unzip({"-t", file.string()});
    EXPECT_EQ(test.exitCode, 0) << test.output;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        auto content = unzip({"-p", file.string(), e.name});
        EXPECT_EQ(content.exitCode, 0);
        EXPECT_EQ(content.output, e.data);
    }
    // Compressed: the repetitive data must not be stored as it is.
    EXPECT_LT(bytes->size(), binary.size());
}

TEST_F(ZipArchive, RefusesNamesThatCouldLeaveTheTargetFolder) {
    for (const char* name : {"", "/etc/passwd", "../x", "a/../../x", "a\\b", "C:x", "a//b", "dir/", "./a"}) {
        SCOPED_TRACE(name);
        auto bytes = build({{name, "x", {}}});
        EXPECT_FALSE(bytes.ok());
    }
}

TEST_F(ZipArchive, RefusesDuplicateNamesAndEmptyArchives) {
    EXPECT_FALSE(build({{"a.txt", "1", {}}, {"a.txt", "2", {}}}).ok());
    EXPECT_FALSE(build({}).ok());
}

}  // namespace
}  // namespace nb::platform::zip
