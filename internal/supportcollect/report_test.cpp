#include "internal/supportcollect/report.h"

#include <gtest/gtest.h>

namespace nb::supportcollect {
namespace {

SupportReport sample() {
    SupportReport r;
    r.bootId = "6f1c1a1e-4b1d-4c3a-9f0e-2d8e7b5a1c00";
    r.generatedAt = "2026-07-01T08:30:00Z";
    r.tool = {"0.2.0", "abc123", "hash", "2026-06-30T00:00:00Z", "stable"};
    r.station.deviceId = "dev-001";
    r.station.serverUrl = "https://fleet.example";
    r.checks = {{"agent_service", CheckStatus::Fail, "NorbantisAgent is STOPPED: service exit code 1"},
                {"server_health", CheckStatus::Pass, "GET /api/health answered HTTP 200"},
                {"sqlite_buffer", CheckStatus::Skip, "no agent-buffer.sqlite in the data folder"},
                {"event_log", CheckStatus::Warn, "1 recent events of source Norbantis, 1 errors"}};
    r.files = {{"data", "update/update-state.json", 120, "2026-07-01T08:00:00Z"}};
    r.bufferTables = {{"outbox", 3}};
    r.events = {{"2026-07-01T08:00:00Z", "error", 1001, "NB-AGT-RUNTIME-001 <failed> & stopped"}};
    r.excerpts = {{"Newest log, last lines", "C:\\logs\\agent.log", "line 1\r\nline 2\n"}};
    return r;
}

TEST(SupportReportJson, HasTheMembersInTheirOrder) {
    auto text = renderJson(sample());
    auto doc = json::parseExact(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "bootId", "generatedAt", "tool", "station", "checks", "files",
                                              "bufferTables", "events", "excerpts"}));
    EXPECT_EQ((*doc)["schemaVersion"], 1);
    EXPECT_EQ((*doc)["tool"]["version"], "0.2.0");
    ASSERT_EQ((*doc)["checks"].size(), 4u);
    EXPECT_EQ((*doc)["checks"][0]["status"], "fail");
    EXPECT_EQ((*doc)["checks"][2]["status"], "skip");
    EXPECT_EQ((*doc)["checks"][3]["status"], "warn");
    EXPECT_EQ((*doc)["events"][0]["message"], "NB-AGT-RUNTIME-001 <failed> & stopped");
    EXPECT_EQ((*doc)["files"][0]["size"], 120);
    EXPECT_EQ((*doc)["bufferTables"][0]["rows"], 3);
    EXPECT_EQ(text.back(), '\n');
}

TEST(SupportReportText, ShowsChecksFirstAndUsesWindowsLineEnds) {
    auto text = renderText(sample());
    EXPECT_EQ(text.rfind("Norbantis support report\r\n", 0), 0u);
    EXPECT_NE(text.find("Summary:    1 fail, 1 warn, 1 pass, 1 skip\r\n"), std::string::npos);
    auto checks = text.find("Checks\r\n  [FAIL] agent_service: NorbantisAgent is STOPPED: service exit code 1\r\n");
    auto files = text.find("Files\r\n");
    ASSERT_NE(checks, std::string::npos) << text;
    ASSERT_NE(files, std::string::npos);
    EXPECT_LT(checks, files);
    EXPECT_NE(text.find("  data/update/update-state.json  120 bytes  2026-07-01T08:00:00Z\r\n"), std::string::npos);
    EXPECT_NE(text.find("  outbox: 3 rows\r\n"), std::string::npos);
    EXPECT_NE(text.find("  2026-07-01T08:00:00Z error 1001: NB-AGT-RUNTIME-001 <failed> & stopped\r\n"), std::string::npos);
    EXPECT_NE(text.find("Newest log, last lines (C:\\logs\\agent.log)\r\n  line 1\r\n  line 2\r\n"), std::string::npos) << text;
    // No bare line feed anywhere.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "at " << i;
        }
    }
}

}  // namespace
}  // namespace nb::supportcollect
