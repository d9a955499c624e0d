/*
 * Tests the trust decoder on documents built around two freshly generated Ed25519 keys: the
 * accepted form, where a key may sit in its text, each refusal with its message, and reading from
 * a file. SetUp makes the keys, and document() builds the full valid object that each test copies
 * and edits.
 */
#include "internal/windowsupdate/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/filesystem.h"

namespace nb::windowsupdate {
namespace {

// Well-formed public keys of other algorithms, showing that a valid key is still refused when it
// is not Ed25519.
const char* const kP256PublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE2bW2UVSuOA7CpIIpOTnqv3qDymhh\n"
    "VRP/G4jwpL6o44jmHi+Gs/nS3KAbwG9N7Av5BzuiSIVYWYyTYJMV5WxkzQ==\n"
    "-----END PUBLIC KEY-----\n";
const char* const kX25519PublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEAdQgm+hgEjB0xkz3HWhZT0TloOUASVs3H4NtAGLw+1XU=\n"
    "-----END PUBLIC KEY-----\n";

class TrustFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto current = platform::ed25519::generate();
        auto next = platform::ed25519::generate();
        ASSERT_TRUE(current.ok() && next.ok());
        currentKey_ = current->publicKey;
        nextKey_ = next->publicKey;
        // Built the way the parser takes it apart: the SPKI bytes in a PUBLIC KEY block.
        currentPem_ = pem::encode("PUBLIC KEY", platform::ed25519::publicKeyToSpki(currentKey_));
        nextPem_ = pem::encode("PUBLIC KEY", platform::ed25519::publicKeyToSpki(nextKey_));
    }

    // update-trust.json as the installation script writes it.
    json::Value document() const {
        json::Value doc = json::Value::object();
        doc["currentKeyId"] = "norbantis-release-2026-07-current";
        doc["currentPublicKeyPem"] = currentPem_;
        doc["nextKeyId"] = "norbantis-release-2026-07-next";
        doc["nextPublicKeyPem"] = nextPem_;
        doc["revokedKeyIds"] = json::Value::array();
        doc["revokedReleaseIds"] = json::Value::array();
        // The parser only lowers the fingerprint and checks neither length nor characters: the
        // next test passes ten characters.
        doc["authenticodeSignerFingerprint"] = std::string(64, 'a');
        return doc;
    }

    std::vector<std::uint8_t> currentKey_, nextKey_;
    std::string currentPem_, nextPem_;
};

TEST_F(TrustFile, ReadsTheDocumentTheInstallerWrites) {
    auto doc = document();
    // Each edit shows a value kept or changed: the blanks around the id stay, the duplicate
    // "old-1" collapses, "0.1.0 " stays apart from "0.1.0", and the fingerprint is lowered.
    doc["currentKeyId"] = " current id ";
    doc["revokedKeyIds"] = {"old-1", "old-2", "old-1"};
    doc["revokedReleaseIds"] = {"0.1.0", "0.1.0 "};
    doc["authenticodeSignerFingerprint"] = "ABCDEF0123";
    // The carriage return, line feed, tab and blank after the object are white space, so the
    // trailing-content check lets them pass.
    auto trust = parseTrust(json::encode(doc, {.indent = 2}) + "\r\n\t ");
    ASSERT_TRUE(trust.ok()) << trust.error().message();
    EXPECT_EQ(trust->currentKeyId, " current id ");
    EXPECT_EQ(trust->nextKeyId, "norbantis-release-2026-07-next");
    EXPECT_EQ(trust->currentPublicKey, currentKey_);
    ASSERT_TRUE(trust->nextPublicKey.has_value());
    EXPECT_EQ(*trust->nextPublicKey, nextKey_);
    EXPECT_EQ(trust->revokedKeyIds, (std::set<std::string>{"old-1", "old-2"}));
    EXPECT_EQ(trust->revokedReleaseIds, (std::set<std::string>{"0.1.0", "0.1.0 "}));
    EXPECT_EQ(trust->authenticodeSignerFingerprint, "abcdef0123");
}

TEST_F(TrustFile, KeyPemIsOnlyLookedForNotJudgedByItsFrame) {
    struct Case {
        const char* name;
        std::function<void(json::Value&)> edit;
        bool hasNext;
    };
    // The first case puts the current key in a CERTIFICATE block with text around it, since the
    // parser takes the first PEM block whatever its label; the last shows that a JSON null for a
    // text or list member reads as empty, which for the next key means none.
    const Case cases[] = {
        {"other block type and text around it",
         [&](json::Value& d) { d["currentPublicKeyPem"] = "key follows\n" + pem::encode("CERTIFICATE", platform::ed25519::publicKeyToSpki(currentKey_)) + "trailer"; },
         true},
        {"blank next key means none", [](json::Value& d) { d["nextPublicKeyPem"] = " \n\t\r "; }, false},
        {"empty next key means none", [](json::Value& d) { d["nextPublicKeyPem"] = ""; }, false},
        {"null members stay empty", [](json::Value& d) { d["nextPublicKeyPem"] = nullptr; d["revokedKeyIds"] = nullptr; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = document();
        c.edit(doc);
        auto trust = parseTrust(json::encode(doc));
        ASSERT_TRUE(trust.ok()) << trust.error().message();
        // Every case must leave the current key readable, also the one that moves it into another
        // block.
        EXPECT_EQ(trust->currentPublicKey, currentKey_);
        EXPECT_EQ(trust->nextPublicKey.has_value(), c.hasNext);
    }
}

TEST_F(TrustFile, RefusesWhatBreaksARule) {
    struct Case {
        const char* name;
        std::function<std::string(json::Value)> text;
        std::string message;  // exact, or a prefix when it ends with "*"
    };
    // Builds a case that changes one member of the valid document and encodes it, so each case
    // breaks one rule only.
    auto with = [](const char* member, json::Value value) {
        return [member, value](json::Value d) {
            d[member] = value;
            return json::encode(d);
        };
    };
    // The order of checks in parseTrust decides the message: JSON syntax and trailing text first,
    // then the members through the reader, then the current key, then the next key; a byte-order
    // mark is refused as invalid JSON, not skipped.
    const Case cases[] = {
        {"unknown member", with("autoUpdateEnabled", true), "json: unknown field \"autoUpdateEnabled\""},
        {"text after the object", [](json::Value d) { return json::encode(d) + " x"; }, "JSON contains trailing content"},
        {"second object", [](json::Value d) { return json::encode(d) + "\n{}"; }, "JSON contains trailing content"},
        {"byte-order mark", [](json::Value d) { return "\xEF\xBB\xBF" + json::encode(d); }, "invalid JSON*"},
        {"not JSON", [](json::Value) { return std::string("current=abc"); }, "invalid JSON*"},
        {"empty file", [](json::Value) { return std::string(); }, "invalid JSON*"},
        {"array instead of object", [](json::Value) { return std::string("[]"); }, "json: expected an object*"},
        {"list of numbers", with("revokedKeyIds", json::Value::array({1})), "json: member \"revokedKeyIds\" must be an array of strings"},
        {"fingerprint not text", with("authenticodeSignerFingerprint", 5), "json: member \"authenticodeSignerFingerprint\" must be a string"},
        {"current key missing", [](json::Value d) { d.erase("currentPublicKeyPem"); return json::encode(d); }, "public key PEM is invalid"},
        {"current key blank", with("currentPublicKeyPem", "   "), "public key PEM is invalid"},
        {"current key without PEM block", with("currentPublicKeyPem", "MCowBQYDK2VwAyEA"), "public key PEM is invalid"},
        {"current key P-256", with("currentPublicKeyPem", kP256PublicPem), "public key is not Ed25519"},
        {"current key X25519", with("currentPublicKeyPem", kX25519PublicPem), "public key is not Ed25519"},
        {"current key not DER", with("currentPublicKeyPem", pem::encode("PUBLIC KEY", {1, 2, 3, 4})), "invalid SubjectPublicKeyInfo*"},
        {"next key without PEM block", with("nextPublicKeyPem", "next"), "public key PEM is invalid"},
        {"next key P-256", with("nextPublicKeyPem", kP256PublicPem), "public key is not Ed25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // document() is handed over by value, so each case edits its own copy.
        auto trust = parseTrust(c.text(document()));
        ASSERT_FALSE(trust.ok());
        const auto& msg = trust.error().message();
        // A trailing asterisk asks for a prefix only, where the JSON or key parser adds more text;
        // rfind with position 0 returns 0 only when the message starts with that prefix.
        if (c.message.back() == '*') {
            EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << msg;
        } else {
            EXPECT_EQ(msg, c.message);
        }
    }
}

TEST_F(TrustFile, LoadReadsTheFileAndNamesAMissingOne) {
    // A random number in the name makes it unlikely that two runs share the folder.
    auto dir = std::filesystem::temp_directory_path() / ("nb-trust-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    auto file = dir / "update-trust.json";
    ASSERT_TRUE(platform::writeFile(file, json::encode(document()), platform::Access::inherited).ok());
    auto trust = loadTrust(file);
    EXPECT_TRUE(trust.ok()) << trust.error().message();

    auto missing = loadTrust(dir / "absent.json");
    ASSERT_FALSE(missing.ok());
    // The read error is wrapped, so the message must start with the prefix loadTrust adds,
    // followed by the file layer's own text.
    EXPECT_EQ(missing.error().message().rfind("read update trust: ", 0), 0u) << missing.error().message();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nb::windowsupdate
