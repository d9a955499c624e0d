/*
 * Exercises the bootstrap configuration's rules, its strict JSON decoder, the loader that joins
 * bootstrap.json with the encrypted secret store, and the folder helpers. Rule tests start from
 * validConfig, apply one change and compare the first failure message, either exactly or as a
 * prefix, through runRuleCases. Loader tests build a station folder under a simulated root, write
 * bootstrap.json, and either initialise a real store or seal a hand-written bundle, then check
 * which step fails first. The loader's order is shown by those failures: file permissions,
 * parsing, a pre-check, opening the store, key checks, and a final validation with the secrets
 * filled in.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/platform/dpapi.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "internal/secrets/secrets.h"
#include "internal/testsupport/sim_root.h"

namespace nb::config {
namespace {

namespace fs = std::filesystem;

// Each call makes a fresh key pair and keeps only the public half, wrapped as a
// SubjectPublicKeyInfo "PUBLIC KEY" PEM block, the form the release-trust rule accepts.
std::string newReleaseKeyPem() {
    auto pair = platform::ed25519::generate();
    return pem::encode("PUBLIC KEY", platform::ed25519::publicKeyToSpki(pair->publicKey));
}

// Built once when the program starts, so every case and the loader tests compare against the same
// two distinct keys.
const std::string kCurrentPem = newReleaseKeyPem();
const std::string kNextPem = newReleaseKeyPem();
// A well-formed PEM public key that is not Ed25519; it gets past the PEM checks and reaches the
// algorithm check, giving a different message from malformed text.
const std::string kP256Pem = pem::encode(
    "PUBLIC KEY",
    *codec::hexDecode("3059301306072a8648ce3d020106082a8648ce3d030107034200046efa173224aeddcc96c8864f5c2690dc7c9dda554f189ca4206"
                      "bf61b381ae8d6de7f6fb5d99ede50e105b2ba4fecb220bd497d0bb3c29f078b559d1b88b4da9c"));
// Sixty-four lowercase hex digits, the only fingerprint form accepted; the cases below show that
// upper case, 63 digits or a trailing blank are refused.
const std::string kFingerprint(64, 'a');

// A configuration that passes every rule, with auto-update on.
BootstrapConfig validConfig() {
    BootstrapConfig c;
    c.serverUrl = "https://fleet.example";
    c.deviceId = "dev-1";
    c.secretStorePath = "/x/agent-secrets.json";
    c.deviceToken = SecretString("token");
    c.hmacSecret = SecretString("hmac");
    c.smaartApiUrl = "ws://127.0.0.1:26000";
    // With auto-update on, verification must also be on and a 64-byte signing key present, so
    // these three lines go together.
    c.autoUpdateEnabled = true;
    c.signedUpdateVerificationEnabled = true;
    c.updateRequestSigningKey = SecretBytes(64);
    // The two ids differ and are not in the revoked list; cases below break each of these
    // conditions in turn.
    c.releaseTrustCurrentKeyId = "norbantis-release-2026-07-current";
    c.releaseTrustNextKeyId = "norbantis-release-2026-07-next";
    c.releaseTrustCurrentKey = kCurrentPem;
    c.releaseTrustNextKey = kNextPem;
    c.releaseTrustAuthenticodeSignerFingerprint = kFingerprint;
    return c;
}

// One rule case: an edit applied to a valid configuration and the message validate() must give.
// prefixOnly is for messages that end with text from a lower-level parser.
struct RuleCase {
    const char* name;
    std::function<void(BootstrapConfig&)> change;
    std::string want;  // exact message; empty: valid
    bool prefixOnly = false;
};

// Each case starts from a fresh validConfig, so one case's edit never leaks into the next;
// SCOPED_TRACE names the case in any failure.
void runRuleCases(const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapConfig cfg = validConfig();
        c.change(cfg);
        auto st = cfg.validate();
        if (c.want.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st.ok());
        if (c.prefixOnly) {
            // rfind with position 0 can only match at index 0, so this is a starts-with test.
            EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
        } else {
            EXPECT_EQ(st.error().message(), c.want);
        }
    }
}

// Missing fields are all reported in one message, in the fixed order serverUrl, deviceId,
// deviceToken, hmacSecret, secretStorePath, and before any other rule runs.
TEST(Validate, RequiredFields) {
    runRuleCases({
        {"valid", [](BootstrapConfig&) {}, ""},
        {"all missing", [](BootstrapConfig& c) { c = BootstrapConfig(); },
         "bootstrap config missing required field(s): serverUrl, deviceId, deviceToken, hmacSecret, secretStorePath"},
        {"blank counts as missing",
         [](BootstrapConfig& c) {
             // Blank text counts as missing for a plain string and for a secret string alike.
             c.serverUrl = "  ";
             c.hmacSecret = SecretString("\t\n");
         },
         "bootstrap config missing required field(s): serverUrl, hmacSecret"},
        {"missing fields come before URL rules",
         [](BootstrapConfig& c) {
             // The ftp scheme would fail the URL rule, but the missing-field rule runs first, so
             // only deviceId is named.
             c.serverUrl = "ftp://x";
             c.deviceId = "";
         },
         "bootstrap config missing required field(s): deviceId"},
    });
}

TEST(Validate, ServerUrl) {
    // Returns an edit that captures the URL by value, so each case carries its own text.
    auto server = [](const char* u) { return [u](BootstrapConfig& c) { c.serverUrl = u; }; };
    const std::string absolute = "bootstrap config serverUrl must be an absolute URL";
    const std::string scheme = "bootstrap config serverUrl must use http or https";
    const std::string https = "bootstrap config serverUrl must use https outside loopback development";
    runRuleCases({
        {"https host", server("https://fleet.example:8443/base"), ""},
        {"scheme in capitals", server("HTTPS://fleet.example"), ""},
        {"no scheme", server("fleet.example"), absolute},
        {"no host", server("https:///path"), absolute},
        {"port without host", server("https://:443"), absolute},
        {"opaque", server("https:fleet.example"), absolute},
        {"bad port", server("https://fleet.example:44x"), absolute},
        {"leading blank", server(" https://fleet.example"), absolute},
        {"ftp", server("ftp://fleet.example"), scheme},
        {"wss", server("wss://fleet.example"), scheme},
        {"http remote", server("http://fleet.example"), https},
        {"http private address", server("http://10.0.0.5"), https},
        {"http loopback lookalike", server("http://127.0.0.1.nip.io"), https},
        {"http ::2", server("http://[::2]/"), https},
        {"http localhost", server("http://localhost:8080"), ""},
        {"http LocalHost", server("http://LocalHost"), ""},
        {"http 127/8", server("http://127.10.20.30:9"), ""},
        {"http ::1", server("http://[::1]:8080/"), ""},
        {"HTTP scheme", server("HTTP://127.0.0.1"), ""},
    });
}

// Rules for auto-update. With it off nothing below is examined, even a junk key and an empty
// signing key. Ids are compared after trimming, blank entries in the revoked list are ignored, and
// the current id is checked before the next.
TEST(Validate, AutoUpdate) {
    runRuleCases({
        {"off: release trust not examined",
         [](BootstrapConfig& c) {
             c.autoUpdateEnabled = false;
             c.releaseTrustCurrentKey = "junk";
             c.updateRequestSigningKey = SecretBytes();
         },
         ""},
        {"verification off", [](BootstrapConfig& c) { c.signedUpdateVerificationEnabled = false; },
         "auto-update remains disabled until signed update verification is enabled"},
        {"no signing key", [](BootstrapConfig& c) { c.updateRequestSigningKey = SecretBytes(); },
         "auto-update requires protected request signing material"},
        {"short signing key", [](BootstrapConfig& c) { c.updateRequestSigningKey = SecretBytes(32); },
         "auto-update requires protected request signing material"},
        {"blank current id", [](BootstrapConfig& c) { c.releaseTrustCurrentKeyId = " "; },
         "auto-update requires current and next release trust key IDs"},
        {"missing next id", [](BootstrapConfig& c) { c.releaseTrustNextKeyId = ""; },
         "auto-update requires current and next release trust key IDs"},
        {"same ids after trimming", [](BootstrapConfig& c) { c.releaseTrustNextKeyId = " " + c.releaseTrustCurrentKeyId + "\t"; },
         "auto-update requires distinct current and next release trust key IDs"},
        {"ids of any form", [](BootstrapConfig& c) { c.releaseTrustCurrentKeyId = "anything goes / here"; }, ""},
        {"current revoked",
         [](BootstrapConfig& c) { c.releaseTrustRevokedKeyIds = {"", "other", " norbantis-release-2026-07-current "}; },
         "auto-update current release trust key ID is revoked"},
        {"next revoked", [](BootstrapConfig& c) { c.releaseTrustRevokedKeyIds = {"norbantis-release-2026-07-next"}; },
         "auto-update next release trust key ID is revoked"},
        {"both revoked: current named", [](BootstrapConfig& c) {
             // The list names next first, yet the message names current, so the order of checks
             // decides the message, not the order of the list.
             c.releaseTrustRevokedKeyIds = {"norbantis-release-2026-07-next", "norbantis-release-2026-07-current"};
         },
         "auto-update current release trust key ID is revoked"},
        {"blank revoked entries ignored", [](BootstrapConfig& c) { c.releaseTrustRevokedKeyIds = {" ", ""}; }, ""},
        {"fingerprint upper case", [](BootstrapConfig& c) { c.releaseTrustAuthenticodeSignerFingerprint = std::string(64, 'A'); },
         "auto-update requires a lowercase 64-hex Authenticode signer fingerprint"},
        {"fingerprint 63 digits", [](BootstrapConfig& c) { c.releaseTrustAuthenticodeSignerFingerprint = std::string(63, 'a'); },
         "auto-update requires a lowercase 64-hex Authenticode signer fingerprint"},
        {"fingerprint with blank", [](BootstrapConfig& c) { c.releaseTrustAuthenticodeSignerFingerprint = kFingerprint + " "; },
         "auto-update requires a lowercase 64-hex Authenticode signer fingerprint"},
    });
}

// The release keys must be a single PUBLIC KEY block. Text before it is allowed, but another block
// before it, text after it, or a second block is refused; the key must also be Ed25519, and both
// keys may be equal.
TEST(Validate, ReleaseKeyPem) {
    const std::string notPem = "auto-update current release trust key must be a PEM-encoded Ed25519 public key";
    auto current = [](std::string pemText) { return [pemText](BootstrapConfig& c) { c.releaseTrustCurrentKey = pemText; }; };
    // Cuts the base64 lines out of the PEM text: everything after the BEGIN line and before the
    // END marker, reused to build a block of another type.
    std::string body = kCurrentPem.substr(kCurrentPem.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    runRuleCases({
        {"surrounded by white space", current("\r\n  " + kCurrentPem + "\n\n"), ""},
        {"without final line break", current(kCurrentPem.substr(0, kCurrentPem.size() - 1)), ""},
        {"empty", current(""), notPem},
        {"not PEM", current("MCowBQYDK2VwAyEA"), notPem},
        {"other block type", current("-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n"), notPem},
        {"text before the block", current("key:\n" + kCurrentPem), ""},
        {"comment lines before the block", current("# current release key\r\n# rotated 2026-07\r\n" + kCurrentPem), ""},
        {"another block before the key", current("-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n" + kCurrentPem),
         notPem},
        {"text after the block", current(kCurrentPem + "trailer"), notPem},
        {"two blocks", current(kCurrentPem + kNextPem), notPem},
        {"broken base64", current("-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"), notPem},
        {"another algorithm", current(kP256Pem), "auto-update current release trust key must be an Ed25519 public key"},
        {"not a key", current(pem::encode("PUBLIC KEY", {1, 2, 3, 4})),
         "auto-update current release trust key parse Ed25519 public key: ", true},
        {"next key checked too", [](BootstrapConfig& c) { c.releaseTrustNextKey = kP256Pem; },
         "auto-update next release trust key must be an Ed25519 public key"},
        {"keys may be equal", [](BootstrapConfig& c) { c.releaseTrustNextKey = c.releaseTrustCurrentKey; }, ""},
    });
}

// Without production mode and without the allow flag, a remote host is still refused. Production
// forces loopback even when non-local hosts are allowed. An empty URL is skipped, but a blank-only
// one is refused.
TEST(Validate, SmaartApiUrl) {
    auto smaart = [](const char* u, bool production = false, bool allow = false) {
        return [=](BootstrapConfig& c) {
            c.smaartApiUrl = u;
            c.productionMode = production;
            c.allowNonLocalSmaartApi = allow;
        };
    };
    const std::string form = "bootstrap config smaartApiUrl must be an absolute ws:// URL without credentials, query or fragment";
    const std::string loopback = "bootstrap config smaartApiUrl must use loopback in production";
    runRuleCases({
        {"empty: not checked", smaart(""), ""},
        {"default", smaart("ws://127.0.0.1:26000"), ""},
        {"with path and blanks", smaart("  ws://localhost:26000/api/v4/\n"), ""},
        {"IPv6 loopback", smaart("ws://[::1]:26000"), ""},
        {"wss", smaart("wss://127.0.0.1:26000"), form},
        {"http", smaart("http://127.0.0.1:26000"), form},
        {"no host", smaart("ws:///api"), form},
        {"blank only", smaart("   "), form},
        {"credentials", smaart("ws://user:pw@127.0.0.1:26000"), form},
        {"empty user information", smaart("ws://@127.0.0.1:26000"), form},
        {"query", smaart("ws://127.0.0.1:26000/?a=b"), form},
        {"empty query", smaart("ws://127.0.0.1:26000/?"), form},
        {"fragment", smaart("ws://127.0.0.1:26000/#x"), form},
        {"remote", smaart("ws://192.168.1.20:26000"), loopback},
        {"remote allowed outside production", smaart("ws://192.168.1.20:26000", false, true), ""},
        {"remote allowed but production", smaart("ws://192.168.1.20:26000", true, true), loopback},
        {"loopback in production", smaart("ws://127.0.0.1:26000", true, false), ""},
    });
    // Called directly, the message lacks the "bootstrap config " prefix that validate() puts in
    // front of it.
    auto direct = validateEffectiveSmaartApiUrl("wss://x", false, false);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message(), "smaartApiUrl must be an absolute ws:// URL without credentials, query or fragment");
}

// Decoder cases. A raw secret member is refused even when its text is empty, yet null for one is
// accepted. Type mismatches give messages starting "json: member", and a byte-order mark makes the
// text invalid JSON.
TEST(Decode, StrictMembers) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // error prefix; empty: decodes
    };
    const std::string raw = "bootstrap config must reference protected local secret storage instead of raw secrets";
    const Case cases[] = {
        {"installer form",
         R"({"serverUrl":"https://f","deviceId":"d","secretStorePath":"s","dataDirectory":"","logDirectory":"",
             "conformanceProfilePath":"","smaartApiUrl":"ws://127.0.0.1:26000","smaartBuild":"unknown","productionMode":false,
             "profileTrustCurrentKey":"","profileTrustCurrentKeyId":"","profileTrustNextKey":"","profileTrustNextKeyId":"",
             "profileTrustRevokedKeyIds":[],"releaseTrustCurrentKey":"","releaseTrustCurrentKeyId":"","releaseTrustNextKey":"",
             "releaseTrustNextKeyId":"","releaseTrustRevokedKeyIds":[],"releaseTrustAuthenticodeSignerFingerprint":"",
             "allowNonLocalSmaartApi":false,"autoUpdateEnabled":true,"signedUpdateVerificationEnabled":true})",
         ""},
        {"reader-only members", R"({"responseKeyCurrentId":"a","responseKeyNextId":"b","responseKeyRevokedIds":["c"]})", ""},
        {"names without regard to case", R"({"SERVERURL":"https://f"})", ""},
        {"nulls", R"({"serverUrl":null,"productionMode":null,"releaseTrustRevokedKeyIds":null,"deviceToken":null})", ""},
        {"only the first value counts", R"({"serverUrl":"https://f"} this is {not examined)", ""},
        {"unknown member", R"({"serverUrl":"https://f","networkMode":"lan"})", "json: unknown field \"networkMode\""},
        {"raw device token", R"({"deviceToken":"abc"})", raw},
        {"raw HMAC secret, empty text", R"({"hmacSecret":""})", raw},
        {"raw Smaart password, other case", R"({"SmaartApiPassword":"pw"})", raw},
        {"credential of another type", R"({"deviceToken":5})", "json: member"},
        {"boolean as text", R"({"productionMode":"false"})", "json: member"},
        {"list of numbers", R"({"releaseTrustRevokedKeyIds":[1]})", "json: member"},
        {"array document", R"([])", "json: expected an object"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "invalid JSON"},
        {"empty file", "", "invalid JSON"},
    };
    // Only a prefix is compared, because the text after it comes from the JSON parser.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeBootstrapConfig(c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
        }
    }
    // Names that differ only in letter case still fill the matching member, and a boolean is read
    // as well as a string.
    auto upper = decodeBootstrapConfig(R"({"SERVERURL":"https://f","autoupdateenabled":true})");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->serverUrl, "https://f");
    EXPECT_TRUE(upper->autoUpdateEnabled);
}

// A station folder with a bootstrap file and, optionally, a secret store for it.
class LoadTest : public ::testing::Test {
public:
    // Each test's station folder lies under its own simulated root, so the tests do not share
    // files.
    fs::path dir() const { return sim_.root() / "config"; }
    fs::path bootstrap() const { return dir() / "bootstrap.json"; }
    fs::path store() const { return dir() / "agent-secrets.json"; }

    // Only the folder is made here; each test writes the files it needs.
    void SetUp() override { fs::create_directories(dir()); }


    // Writes a bootstrap.json that passes every rule apart from the secrets. Its secretStorePath
    // points at store(), and the optional edit runs just before the file is written.
    void writeBootstrap(const std::function<void(json::Value&)>& change = {}) {
        json::Value doc = json::Value::object();
        doc["serverUrl"] = "https://fleet.example";
        doc["deviceId"] = "dev-1";
        doc["secretStorePath"] = store().string();
        doc["smaartApiUrl"] = "ws://127.0.0.1:26000";
        doc["autoUpdateEnabled"] = true;
        doc["signedUpdateVerificationEnabled"] = true;
        doc["releaseTrustCurrentKeyId"] = "cur";
        doc["releaseTrustNextKeyId"] = "next";
        doc["releaseTrustCurrentKey"] = kCurrentPem;
        doc["releaseTrustNextKey"] = kNextPem;
        doc["releaseTrustAuthenticodeSignerFingerprint"] = kFingerprint;
        if (change) change(doc);
        ASSERT_TRUE(platform::writeFile(bootstrap(), json::encode(doc, {.indent = 4}), platform::Access::inherited).ok());
    }

    // Creates a real store for dev-1 through the secrets module. The loader test shows it also
    // holds a 32-byte backup key and a 64-byte signing key; an empty password leaves
    // smaartApiPassword empty.
    void initStore(const char* password = "pw") {
        secrets::InitInput in;
        in.deviceId = "dev-1";
        in.deviceToken = SecretString("token");
        in.hmacSecret = SecretString("hmac");
        in.secretStorePath = store().string();
        in.smaartApiPassword = SecretString(password);
        ASSERT_TRUE(secrets::initializeStore(in).ok());
    }

    // A store whose bundle is exactly this JSON, for bundles the writer would never make.
    void writeRawBundle(std::string_view bundleJson) {
        // Sealed at machine scope with entropy derived from "dev-1", so a loader opening the store
        // for another device id cannot unprotect it.
        auto sealed = platform::dpapi::protect(codec::asBytes(bundleJson), secrets::entropyFor("dev-1"),
                                               platform::dpapi::Scope::LocalMachine);
        ASSERT_TRUE(sealed.ok());
        json::Value doc = json::Value::object();
        // Written without base64 padding, under the format name the loader expects.
        doc["ciphertext"] = codec::base64Encode(*sealed, false);
        doc["format"] = "windows-dpapi-v1";
        ASSERT_TRUE(platform::writeFile(store(), json::encode(doc, {.indent = 2}), platform::Access::inherited).ok());
    }

    testsupport::ScopedSimRoot sim_;
};

// Besides the secrets, the loader fills in defaults: data and logs folders next to bootstrap.json,
// and response key ids "current" and "next".
TEST_F(LoadTest, LoadsSecretsAndDefaults) {
    writeBootstrap();
    initStore();
    auto c = loadBootstrapConfig(bootstrap());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->deviceToken.str(), "token");
    EXPECT_EQ(c->hmacSecret.str(), "hmac");
    EXPECT_EQ(c->smaartApiPassword.str(), "pw");
    EXPECT_EQ(c->backupEncryptionKey.size(), 32u);
    EXPECT_EQ(c->updateRequestSigningKey.size(), 64u);
    EXPECT_EQ(c->dataDirectory, (dir() / "data").string());
    EXPECT_EQ(c->logDirectory, (dir() / "logs").string());
    EXPECT_EQ(c->responseKeyCurrentId, "current");
    EXPECT_EQ(c->responseKeyNextId, "next");
}

// A given folder or key id is kept. A blank folder is treated as absent and replaced by the
// default, and an id that is not given still gets its default.
TEST_F(LoadTest, KeepsGivenFoldersAndKeyIds) {
    writeBootstrap([](json::Value& d) {
        d["dataDirectory"] = "/srv/data";
        d["logDirectory"] = " ";
        d["responseKeyCurrentId"] = "k1";
    });
    initStore("");
    auto c = loadBootstrapConfig(bootstrap());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->dataDirectory, "/srv/data");
    EXPECT_EQ(c->logDirectory, (dir() / "logs").string());
    EXPECT_EQ(c->responseKeyCurrentId, "k1");
    EXPECT_EQ(c->responseKeyNextId, "next");
    EXPECT_TRUE(c->smaartApiPassword.empty());
}

// Failures at each loading step, showing which step runs first. Most compare only a prefix,
// because the rest comes from the operating system or a lower-level parser.
TEST_F(LoadTest, StepFailures) {
    struct Case {
        const char* name;
        std::function<void(LoadTest&)> arrange;
        std::string want;
        bool prefixOnly = true;
    };
    const Case cases[] = {
        {"no bootstrap file", [](LoadTest&) {}, "validate bootstrap config permissions: inspect private file: "},
        {"bootstrap path is a folder", [](LoadTest& t) { fs::create_directories(t.bootstrap()); },
         "validate bootstrap config permissions: private file path points to a directory", false},
        {"not JSON", [](LoadTest& t) { ASSERT_TRUE(platform::writeFile(t.bootstrap(), "not json", platform::Access::inherited).ok()); },
         "parse bootstrap config: "},
        {"raw secret",
         [](LoadTest& t) { t.writeBootstrap([](json::Value& d) { d["deviceToken"] = "x"; }); },
         "parse bootstrap config: bootstrap config must reference protected local secret storage instead of raw secrets",
         false},
        // The pre-check runs before the store is opened: no store exists, and the token and
        // secret are not reported missing.
        {"pre-check before the store",
         [](LoadTest& t) { t.writeBootstrap([](json::Value& d) { d.erase("serverUrl"); }); },
         "bootstrap config missing required field(s): serverUrl", false},
        {"pre-check applies release trust",
         [](LoadTest& t) { t.writeBootstrap([](json::Value& d) { d["releaseTrustNextKeyId"] = "cur"; }); },
         "auto-update requires distinct current and next release trust key IDs", false},
        {"no store", [](LoadTest& t) { t.writeBootstrap(); },
         "load local encrypted secret fallback: inspect private file: "},
        {"store of another device",
         [](LoadTest& t) {
             // The store is sealed for dev-1, but the bootstrap file names dev-2, so opening it
             // fails at unprotect.
             t.writeBootstrap([](json::Value& d) { d["deviceId"] = "dev-2"; });
             t.initStore();
         },
         "load local encrypted secret fallback: Windows DPAPI unprotect failed: "},
        {"backup key of 31 bytes",
         [](LoadTest& t) {
             t.writeBootstrap();
             // A 31-byte key is refused, and so is a padded 32-byte key below, so the key must be
             // unpadded base64 of exactly 32 bytes.
             t.writeRawBundle(R"({"backupEncryptionKey":")" + codec::base64Encode(std::vector<std::uint8_t>(31, 1), false) +
                              R"(","deviceToken":"t","hmacSecret":"h"})");
         },
         "local backup encryption key is invalid", false},
        {"padded backup key",
         [](LoadTest& t) {
             t.writeBootstrap();
             t.writeRawBundle(R"({"backupEncryptionKey":")" + codec::base64Encode(std::vector<std::uint8_t>(32, 1), true) +
                              R"(","deviceToken":"t","hmacSecret":"h"})");
         },
         "local backup encryption key is invalid", false},
        {"signing key not base64",
         [](LoadTest& t) {
             t.writeBootstrap();
             // In the bundle the signing key is stored as updateRequestPrivateKey; text that is
             // not base64 there is refused when the store is read.
             t.writeRawBundle(R"({"deviceToken":"t","hmacSecret":"h","updateRequestPrivateKey":"***"})");
         },
         "local update request signing key is invalid", false},
        {"no signing key with auto-update",
         [](LoadTest& t) {
             // The bundle is readable but has no signing key. With auto-update on, the final
             // validation refuses it after the store has loaded.
             t.writeBootstrap();
             t.writeRawBundle(R"({"deviceToken":"t","hmacSecret":"h"})");
         },
         "auto-update requires protected request signing material", false},
        {"store without token",
         [](LoadTest& t) {
             t.writeBootstrap();
             // An empty token from the store is caught by the final validation as a missing field,
             // not while reading the store.
             t.writeRawBundle(R"({"deviceToken":"","hmacSecret":"h"})");
         },
         "bootstrap config missing required field(s): deviceToken", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Every case starts from an empty folder; the error code lets a missing folder pass
        // silently.
        fs::remove_all(dir(), ec);
        fs::create_directories(dir());
        c.arrange(*this);
        auto r = loadBootstrapConfig(bootstrap());
        ASSERT_FALSE(r.ok());
        if (c.prefixOnly) {
            EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

// The configuration folder is "config" under the agent folder, and an empty or absent program-data
// value both fall back to the temporary folder.
TEST(Paths, AgentFolders) {
    EXPECT_EQ(agentProgramDataFolder(std::string("/pd")), fs::path("/pd/Norbantis/Agent"));
    EXPECT_EQ(defaultBootstrapPath(std::string("/pd")), fs::path("/pd/Norbantis/Agent/config/bootstrap.json"));
    EXPECT_EQ(agentProgramDataFolder(std::string("")), platform::tempDirectory() / "Norbantis" / "Agent");
    EXPECT_EQ(agentProgramDataFolder(std::nullopt), platform::tempDirectory() / "Norbantis" / "Agent");
}

}  // namespace
}  // namespace nb::config
