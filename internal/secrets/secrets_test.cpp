#include "internal/secrets/secrets.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/platform/dpapi.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/system.h"
#include "internal/testsupport/sim_root.h"
#include "internal/platform/filesystem.h"

namespace nb::secrets {
namespace {

namespace fs = std::filesystem;

InitInput input(const fs::path& store, std::string password = "") {
    InitInput in;
    in.deviceId = "dev-1";
    in.deviceToken = SecretString(" token-with-blanks ");
    in.hmacSecret = SecretString("hmac-secret");
    in.secretStorePath = store.string();
    in.smaartApiPassword = SecretString(std::move(password));
    return in;
}

std::string readText(const fs::path& p) {
    auto r = platform::readFile(p);
    return r.ok() ? *r : std::string();
}

TEST(DecodeInitInput, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string wantError;  // empty: decodes
    };
    const Case cases[] = {
        {"all members", R"({"deviceId":"d","deviceToken":"t","hmacSecret":"h","secretStorePath":"p","smaartApiPassword":"s"})", ""},
        {"trailing white space", "{\"deviceId\":\"d\"} \r\n\t", ""},
        {"names without regard to case", R"({"DEVICEID":"d"})", ""},
        {"null member", R"({"deviceId":null})", ""},
        {"unknown member", R"({"deviceId":"d","extra":1})", "decode secret-store JSON: json: unknown field \"extra\""},
        {"wrong member type", R"({"deviceToken":5})", "decode secret-store JSON: "},
        {"not an object", R"(["deviceId"])", "decode secret-store JSON: "},
        {"empty input", "", "decode secret-store JSON: "},
        {"only white space", "  \n", "decode secret-store JSON: "},
        {"broken JSON", R"({"deviceId":)", "decode secret-store JSON: "},
        {"trailing object", R"({"deviceId":"d"}{"x":1})", "secret-store JSON contains trailing data"},
        {"trailing text", R"({"deviceId":"d"} x)", "secret-store JSON contains trailing data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeInitInput(c.text);
        if (c.wantError.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message().substr(0, c.wantError.size()), c.wantError) << r.error().message();
        }
    }
    auto r = decodeInitInput(cases[0].text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->deviceId, "d");
    EXPECT_EQ(r->deviceToken.str(), "t");
    EXPECT_EQ(r->secretStorePath, "p");
    EXPECT_EQ(r->smaartApiPassword.str(), "s");
}

TEST(CheckInitInput, NamesEveryMissingFieldInOrder) {
    struct Case {
        const char* name;
        std::string json;
        std::string want;  // empty: passes
    };
    const Case cases[] = {
        {"complete, no password", R"({"deviceId":"d","deviceToken":"t","hmacSecret":"h","secretStorePath":"p"})", ""},
        {"nothing", "{}",
         "secret-store initialization missing required field(s): device-id, device-token, hmac-secret, secret-store"},
        {"blank values count as missing", R"({"deviceId":" ","deviceToken":"t","hmacSecret":"\t\n","secretStorePath":"p"})",
         "secret-store initialization missing required field(s): device-id, hmac-secret"},
        {"top-level null", "null",
         "secret-store initialization missing required field(s): device-id, device-token, hmac-secret, secret-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = decodeInitInput(c.json);
        ASSERT_TRUE(in.ok());
        auto st = checkInitInput(*in);
        if (c.want.empty()) {
            EXPECT_TRUE(st.ok());
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message(), c.want);
        }
    }
}

TEST(SecretStore, InitializeWritesTheLayoutAndTheBundle) {
    testsupport::ScopedSimRoot sim;
    fs::path store = sim.root() / "config" / "agent-secrets.json";  // folder does not exist yet
    ASSERT_TRUE(initializeStore(input(store, "  pass word \n")).ok());

    // The store document: two members, two-space indentation, no final line break, no "=".
    std::string doc = readText(store);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(doc, m, std::regex("\\{\n  \"ciphertext\": \"([A-Za-z0-9+/]+)\",\n  \"format\": \"windows-dpapi-v1\"\n\\}")))
        << doc;

    // The protected bundle: compact JSON, members in their order, bound to the device id.
    auto sealed = codec::base64Decode(m[1].str(), false);
    ASSERT_TRUE(sealed);
    auto plain = platform::dpapi::unprotect(*sealed, entropyFor("dev-1"));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    std::string bundleText(plain->data(), plain->data() + plain->size());
    EXPECT_TRUE(std::regex_match(bundleText,
                                 std::regex(R"(\{"backupEncryptionKey":"[A-Za-z0-9+/]{43}","deviceToken":" token-with-blanks ",)"
                                            R"("hmacSecret":"hmac-secret","updateRequestPrivateKey":"[A-Za-z0-9+/]{86}",)"
                                            R"("smaartApiPassword":"pass word"\})")))
        << bundleText;

    auto bundle = loadBundle(store, "dev-1");
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    auto backup = codec::base64Decode(bundle->backupEncryptionKey.str(), false);
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->size(), 32u);
    auto priv = codec::base64Decode(bundle->updateRequestPrivateKey.str(), false);
    ASSERT_TRUE(priv);
    ASSERT_EQ(priv->size(), 64u);

    // The public key file beside the store holds the public half of the stored key.
    std::string publicPem = readText(store.parent_path() / "update-request-public.pem");
    std::string_view rest;
    auto block = pem::decode(publicPem, &rest);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->type, "PUBLIC KEY");
    EXPECT_TRUE(rest.empty());
    auto pub = platform::ed25519::publicKeyFromSpki(block->bytes);
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(std::equal(pub->begin(), pub->end(), priv->begin() + 32));

    // No temporary file is left behind.
    auto listed = platform::listFolder(store.parent_path());
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    for (const auto& e : *listed) EXPECT_FALSE(e.name.starts_with(".norbantis-secrets-")) << e.name;
}

TEST(SecretStore, EmptyPasswordIsLeftOutAndEachRunMakesNewKeys) {
    testsupport::ScopedSimRoot sim;
    fs::path store = sim.root() / "agent-secrets.json";
    ASSERT_TRUE(initializeStore(input(store, "   ")).ok());
    auto first = loadBundle(store, "dev-1");
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->smaartApiPassword.empty());
    std::string firstKey = first->backupEncryptionKey.str();
    std::string firstPem = readText(sim.root() / "update-request-public.pem");

    ASSERT_TRUE(initializeStore(input(store)).ok());  // replaces both files
    auto second = loadBundle(store, "dev-1");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->backupEncryptionKey.str(), firstKey);
    EXPECT_NE(readText(sim.root() / "update-request-public.pem"), firstPem);
}

TEST(SecretStore, AnotherDeviceIdCannotOpenIt) {
    testsupport::ScopedSimRoot sim;
    fs::path store = sim.root() / "agent-secrets.json";
    ASSERT_TRUE(initializeStore(input(store)).ok());
    auto r = loadBundle(store, "dev-2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("Windows DPAPI unprotect failed: ", 0), 0u) << r.error().message();
}

TEST(SecretStore, ReaderErrors) {
    testsupport::ScopedSimRoot sim;
    auto sealedGarbage = platform::dpapi::protect(codec::asBytes("not json"), entropyFor("dev-1"),
                                                  platform::dpapi::Scope::LocalMachine);
    ASSERT_TRUE(sealedGarbage.ok());
    std::string garbageDoc = "{\"ciphertext\":\"" + codec::base64Encode(*sealedGarbage, false) + "\",\"format\":\"windows-dpapi-v1\"}";

    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: a folder at the path
        std::string wantPrefix;
    };
    const Case cases[] = {
        {"folder", std::nullopt, "private file path points to a directory"},
        {"not JSON", "garbage", "secret store "},
        {"other format", R"({"ciphertext":"AAAA","format":"other"})", "secret store "},
        {"no format", R"({"ciphertext":"AAAA"})", "secret store "},
        {"padded ciphertext", R"({"ciphertext":"AA==","format":"windows-dpapi-v1"})", "DPAPI secret store ciphertext is invalid"},
        {"not base64", R"({"ciphertext":"%%%","format":"windows-dpapi-v1"})", "DPAPI secret store ciphertext is invalid"},
        {"ciphertext not text", R"({"ciphertext":5,"format":"windows-dpapi-v1"})", "DPAPI secret store ciphertext is invalid"},
        {"unprotectable", R"({"ciphertext":"AAAA","format":"windows-dpapi-v1"})", "Windows DPAPI unprotect failed: "},
        {"bundle not JSON", garbageDoc, "DPAPI secret bundle is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = sim.root() / (std::string("case-") + c.name);
        if (c.content) {
            ASSERT_TRUE(platform::writeFile(p, *c.content, platform::Access::inherited).ok());
        } else {
            fs::create_directories(p);
        }
        auto r = loadBundle(p, "dev-1");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    }
    auto missing = loadBundle(sim.root() / "absent.json", "dev-1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message().rfind("inspect private file: ", 0), 0u);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(SecretStore, SaveRequiresTokenAndSecret) {
    testsupport::ScopedSimRoot sim;
    Bundle b;
    b.hmacSecret = SecretString(" ");
    auto st = saveBundle(sim.root() / "s.json", "dev-1", b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "local secret store missing required field(s): deviceToken, hmacSecret");
    EXPECT_FALSE(fs::exists(sim.root() / "s.json"));
}

TEST(SecretStore, PublicKeyFailureWritesNoStore) {
    testsupport::ScopedSimRoot sim;
    fs::create_directories(sim.root() / "update-request-public.pem");  // cannot be written as a file
    fs::path store = sim.root() / "agent-secrets.json";
    auto st = initializeStore(input(store));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("write update request public key: ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(store));
}

TEST(SecretStore, ProtectionFailureLeavesThePublicKeyAndNoStore) {
    testsupport::ScopedSimRoot sim;
    fs::path root = sim.root();
    sim.unset();
    fs::path store = root / "agent-secrets.json";
    auto st = initializeStore(input(store));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("Windows DPAPI protect failed: ", 0), 0u) << st.error().message();
    EXPECT_TRUE(fs::exists(root / "update-request-public.pem"));
    EXPECT_FALSE(fs::exists(store));
}

TEST(SecretStore, EntropyDependsOnTheDeviceId) {
    EXPECT_EQ(entropyFor("a").size(), 32u);
    EXPECT_NE(entropyFor("a"), entropyFor("b"));
    EXPECT_EQ(entropyFor("a"), entropyFor("a"));
}

}  // namespace
}  // namespace nb::secrets
