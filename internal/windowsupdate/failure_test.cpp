/*
 * Checks the code chosen for sample texts and the form of the line: line breaks, the cut by bytes,
 * and words that lie past the cut.
 */
#include "internal/windowsupdate/failure.h"

#include <gtest/gtest.h>

namespace nb::windowsupdate {
namespace {

TEST(UpdaterFailure, ClassifiesByTheWordsOfTheText) {
    struct Case {
        std::string text;
        const char* code;
    };
    const Case cases[] = {
        {"release manifest signature does not verify", "NB-UPD-001"},
        {"AUTHENTICODE check of norbantis-agent.exe failed", "NB-UPD-001"},
        // The first group wins over the second.
        {"start of signature check failed", "NB-UPD-001"},
        {"restart NorbantisAgent: access denied", "NB-UPD-002"},
        {"agent Health record is stale", "NB-UPD-002"},
        {"post-update diagnostics failed", "NB-UPD-002"},
        {"public key is not Ed25519", "NB-UPD-003"},
        {"JSON contains trailing content", "NB-UPD-003"},
        {"", "NB-UPD-003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Words match as substrings, so "restart" hits "start" and "diagnostics" hits
        // "diagnostic".
        EXPECT_EQ(failureCode(c.text), c.code);
        // A short text without line breaks comes back whole after the code and one blank.
        EXPECT_EQ(failureLine(c.text), std::string(c.code) + " " + c.text);
    }
}

TEST(UpdaterFailure, LineHasNoLineBreaksAndAtMost300BytesOfText) {
    EXPECT_EQ(failureLine("read update trust:\r\nno such file\n"), "NB-UPD-003 read update trust:  no such file ");

    // The two-byte character takes bytes 299 and 300, so the expected substr(0, 300) keeps only
    // its first byte: the cut counts bytes and does not move back to a character bound.
    std::string longText = std::string(299, 'a') + "\xC3\xA4" + std::string(100, 'b');
    std::string line = failureLine(longText);
    EXPECT_EQ(line, "NB-UPD-003 " + longText.substr(0, 300));

    // The code reads the whole text, also what the cut drops.
    std::string late = std::string(400, 'x') + " signature";
    EXPECT_EQ(failureLine(late), "NB-UPD-001 " + std::string(300, 'x'));
}

}  // namespace
}  // namespace nb::windowsupdate
