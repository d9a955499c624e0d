#include "cmd/norbantis-updater/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/ed25519.h"
#include "internal/testsupport/recording_console.h"
#include "internal/platform/filesystem.h"

namespace nb::updater {
namespace {

namespace fs = std::filesystem;

using testsupport::RecordingConsole;

// A station with a staged update and the trust file the installer writes.
class UpdaterRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("nb-updater-" + std::to_string(std::random_device{}()));
        env_["ProgramData"] = (root_ / "ProgramData").string();
        env_["ProgramFiles"] = (root_ / "Program Files").string();
        agent_ = root_ / "ProgramData" / "Norbantis" / "Agent";
        fs::create_directories(staging());
        fs::create_directories(agent_ / "config");
        fs::create_directories(root_ / "Program Files" / "Norbantis" / "Agent" / "versions");
        write(staging() / "update-request.json", R"({"schemaVersion":1})");
        write(staging() / "release-manifest.json", R"({"schemaVersion":1})");
        auto key = platform::ed25519::generate();
        ASSERT_TRUE(key.ok());
        keyPem_ = pem::encode("PUBLIC KEY", platform::ed25519::publicKeyToSpki(key->publicKey));
        write(trustFile(), trustText(keyPem_));
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path staging() const { return agent_ / "data" / "update" / "staging"; }
    fs::path trustFile() const { return agent_ / "config" / "update-trust.json"; }
    static void write(const fs::path& file, const std::string& text) { ASSERT_TRUE(platform::writeFile(file, text, platform::Access::inherited).ok()); }
    static std::string trustText(const std::string& currentPem) {
        json::Value doc = json::Value::object();
        doc["currentKeyId"] = "current";
        doc["currentPublicKeyPem"] = currentPem;
        doc["nextKeyId"] = "next";
        doc["nextPublicKeyPem"] = "";
        doc["revokedKeyIds"] = json::Value::array();
        doc["revokedReleaseIds"] = json::Value::array();
        doc["authenticodeSignerFingerprint"] = std::string(64, 'a');
        return json::encode(doc);
    }

    int runWith(const std::vector<std::string>& args) {
        console_ = {};
        platform::FixedEnvironment environment(env_);
        return run(args, environment, console_);
    }

    // Every path under the station, to show that a run changed nothing.
    std::vector<std::string> tree() const {
        std::vector<std::string> paths;
        std::vector<fs::path> pending{root_};
        while (!pending.empty()) {
            fs::path folder = std::move(pending.back());
            pending.pop_back();
            auto listed = platform::listFolder(folder);
            EXPECT_TRUE(listed.ok()) << listed.error().message();
            if (!listed.ok()) continue;
            for (const auto& e : *listed) {
                paths.push_back((folder / e.name).string());
                if (e.kind == platform::EntryKind::folder && !e.isLink) pending.push_back(folder / e.name);
            }
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    fs::path root_, agent_;
    std::map<std::string, std::string> env_;
    std::string keyPem_;
    RecordingConsole console_;
};

TEST_F(UpdaterRun, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;      // the only standard-output line, if any
        std::string errFirst; // the first error line (prefix), if any
    };
    const std::string noArgs = "NB-UPD-003 updater accepts no path or network arguments";
    const Case cases[] = {
        {{"-version"}, 0, buildinfo::versionJson(), ""},
        {{"--version"}, 0, buildinfo::versionJson(), ""},
        {{"-version=true"}, 0, buildinfo::versionJson(), ""},
        {{"C:\\ProgramData\\staging"}, 1, "", noArgs},
        {{"https://fleet.example/releases"}, 1, "", noArgs},
        {{"-version", "extra"}, 1, "", noArgs},
        {{"--", "-version"}, 1, "", noArgs},
        {{"-"}, 1, "", noArgs},
        {{"-staging", "C:\\x"}, 2, "", "flag provided but not defined: -staging"},
        {{"extra", "-bogus"}, 1, "", noArgs},
        {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version"},
        {{"-help"}, 0, "", "Usage of norbantis-updater:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(runWith(c.args), c.exitCode);
        if (c.out.empty()) {
            EXPECT_TRUE(console_.outLines.empty());
        } else {
            EXPECT_EQ(console_.outLines, std::vector<std::string>{c.out});
        }
        if (c.errFirst.empty()) {
            EXPECT_TRUE(console_.errLines.empty());
        } else {
            ASSERT_FALSE(console_.errLines.empty());
            EXPECT_EQ(console_.errLines[0].rfind(c.errFirst, 0), 0u) << console_.errLines[0];
        }
        if (c.exitCode == 2) {
            EXPECT_NE(std::find(console_.errLines.begin(), console_.errLines.end(), "Usage of norbantis-updater:"),
                      console_.errLines.end())
                << "usage follows";
        }
        if (c.exitCode == 1) {
            EXPECT_EQ(console_.errLines.size(), 1u);
        }
    }
}

TEST_F(UpdaterRun, EveryFailureIsOneCodedLineAndNothingIsTouched) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;  // the failure line, or its start when it ends with "*"
    };
    const Case cases[] = {
        {"ProgramData missing", [&] { env_.erase("ProgramData"); }, "NB-UPD-003 ProgramData and ProgramFiles are required"},
        {"ProgramFiles empty", [&] { env_["ProgramFiles"] = ""; }, "NB-UPD-003 ProgramData and ProgramFiles are required"},
        {"no staged request", [&] { fs::remove(staging() / "update-request.json"); }, "NB-UPD-003 read update request: *"},
        {"request not JSON", [&] { write(staging() / "update-request.json", "{\"a\":"); }, "NB-UPD-003 decode update request: *"},
        {"no manifest", [&] { fs::remove(staging() / "release-manifest.json"); }, "NB-UPD-003 read release manifest: *"},
        {"manifest not an object", [&] { write(staging() / "release-manifest.json", "[1]"); }, "NB-UPD-003 decode release manifest: *"},
        {"no trust file", [&] { fs::remove(trustFile()); }, "NB-UPD-003 read update trust: *"},
        {"trust with trailing content", [&] { write(trustFile(), trustText(keyPem_) + "\n{}"); }, "NB-UPD-003 JSON contains trailing content"},
        {"trust key missing", [&] { write(trustFile(), trustText("")); }, "NB-UPD-003 public key PEM is invalid"},
        {"complete staging", [] {}, "NB-UPD-003 install update: *no update can be performed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        auto before = tree();
        EXPECT_EQ(runWith({}), 1);
        EXPECT_TRUE(console_.outLines.empty());
        ASSERT_EQ(console_.errLines.size(), 1u);
        const auto& line = console_.errLines[0];
        if (c.line.back() == '*') {
            EXPECT_EQ(line.rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << line;
        } else if (c.line.find('*') != std::string::npos) {
            auto star = c.line.find('*');
            EXPECT_EQ(line.rfind(c.line.substr(0, star), 0), 0u) << line;
            EXPECT_NE(line.find(c.line.substr(star + 1)), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, c.line);
        }
        EXPECT_LE(line.size(), std::string("NB-UPD-000 ").size() + 300);
        EXPECT_EQ(tree(), before);
    }
}

}  // namespace
}  // namespace nb::updater
