#include "internal/secrets/secrets.h"

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/dpapi.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/filesystem.h"

namespace nb::secrets {

namespace {

namespace fs = std::filesystem;

// Binds protected stores to this product; every program that opens the store must use the
// same 24 characters.
constexpr std::string_view kEntropyLabel = "norbantis-secret-store-1";
static_assert(kEntropyLabel.size() == 24);

constexpr std::string_view kTempPrefix = ".norbantis-secrets-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string missingList(const std::vector<std::pair<std::string_view, bool>>& fields) {
    std::vector<std::string> missing;
    for (const auto& [name, present] : fields) {
        if (!present) missing.emplace_back(name);
    }
    return str::join(missing, ", ");
}

// The bundle in its compact JSON form, member order fixed; the password only when set.
std::string encodeBundle(const Bundle& b) {
    std::string out = "{";
    auto member = [&out](std::string_view name, const std::string& value, bool first) {
        if (!first) out += ',';
        out += json::encodeString(name);
        out += ':';
        std::string encoded = json::encodeString(value);
        out += encoded;
        wipe(encoded);
    };
    member("backupEncryptionKey", b.backupEncryptionKey.str(), true);
    member("deviceToken", b.deviceToken.str(), false);
    member("hmacSecret", b.hmacSecret.str(), false);
    member("updateRequestPrivateKey", b.updateRequestPrivateKey.str(), false);
    if (!b.smaartApiPassword.empty()) member("smaartApiPassword", b.smaartApiPassword.str(), false);
    out += '}';
    return out;
}

// Drops every string a parsed document holds, so that no copy of a secret outlives it.
void wipeJson(json::Value& v) {
    if (v.is_string()) {
        wipe(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
        for (auto& item : v) wipeJson(item);
    }
}

Result<Bundle> decodeBundle(std::string_view text) {
    auto parsed = json::parseExact(text);
    if (!parsed.ok() || !parsed->is_object()) return Error("DPAPI secret bundle is invalid");
    std::string backup, token, hmac, signing, password;
    json::ObjectReader reader(*parsed);
    reader.text("backupEncryptionKey", backup)
        .text("deviceToken", token)
        .text("hmacSecret", hmac)
        .text("updateRequestPrivateKey", signing)
        .text("smaartApiPassword", password);
    wipeJson(*parsed);
    Bundle b;
    b.backupEncryptionKey = SecretString(std::move(backup));
    b.deviceToken = SecretString(std::move(token));
    b.hmacSecret = SecretString(std::move(hmac));
    b.updateRequestPrivateKey = SecretString(std::move(signing));
    b.smaartApiPassword = SecretString(std::move(password));
    if (!reader.ok()) return Error("DPAPI secret bundle is invalid");
    return b;
}

// The second, read-only encrypted form of the store. No program of the system writes it
// and this build knows no way to open it, so a store in that form is refused plainly
// rather than read in some guessed way.
Result<Bundle> loadReadOnlyEncryptedForm(const fs::path& storePath) {
    return Error("secret store " + pathToUtf8(storePath) +
                 " is not in the windows-dpapi-v1 form, and its read-only encrypted form cannot be opened;"
                 " initialise the secret store again");
}

}  // namespace

Status inspectPrivateFile(const fs::path& path) {
    auto info = platform::inspectPath(path);
    if (!info.ok()) return Error::wrap("inspect private file: %w", info.error());
    if (info->isDirectory) return Error("private file path points to a directory");
    return {};
}

std::vector<std::uint8_t> entropyFor(std::string_view deviceId) {
    std::vector<std::uint8_t> input(kEntropyLabel.begin(), kEntropyLabel.end());
    input.push_back(0);
    input.insert(input.end(), deviceId.begin(), deviceId.end());
    auto digest = platform::crypto::sha256(input);
    return {digest.begin(), digest.end()};
}

Status saveBundle(const fs::path& storePath, std::string_view deviceId, const Bundle& bundle) {
    std::string missing = missingList({{"deviceToken", !str::isBlank(bundle.deviceToken.str())},
                                       {"hmacSecret", !str::isBlank(bundle.hmacSecret.str())}});
    if (!missing.empty()) return Error("local secret store missing required field(s): " + missing);

    std::string plain = encodeBundle(bundle);
    auto sealed = platform::dpapi::protect(codec::asBytes(plain), entropyFor(deviceId),
                                           platform::dpapi::Scope::LocalMachine);
    wipe(plain);
    if (!sealed.ok()) return Error::wrap("Windows DPAPI protect failed: %w", sealed.error());
    std::string ciphertext = codec::base64Encode(*sealed, false);
    wipe(*sealed);

    json::Value doc = json::Value::object();
    doc["ciphertext"] = ciphertext;
    doc["format"] = std::string(kStoreFormat);
    std::string text = json::encode(doc, {.indent = 2});

    fs::path folder = storePath.parent_path();
    if (!folder.empty()) NB_TRY(platform::createFolders(folder, platform::Access::inherited));
    // The store takes the configuration folder's rules, which let the agent service read it; a
    // protected list of its own would lock the service out after a manual re-initialisation.
    return platform::replaceFile(storePath, text, platform::Access::inherited, {kTempPrefix, kTempSuffix});
}

Result<Bundle> loadBundle(const fs::path& storePath, std::string_view deviceId) {
    NB_TRY(inspectPrivateFile(storePath));
    auto text = platform::readFile(storePath);
    if (!text.ok()) return Error::wrap("read secret store: %w", text.error());

    auto doc = json::parseExact(*text);
    const json::Value* format = nullptr;
    if (doc.ok() && doc->is_object()) {
        auto it = doc->find("format");
        if (it != doc->end()) format = &it.value();
    }
    if (format == nullptr || !format->is_string() || format->get<std::string>() != kStoreFormat) {
        return loadReadOnlyEncryptedForm(storePath);
    }

    auto it = doc->find("ciphertext");
    std::optional<codec::Bytes> sealed;
    if (it != doc->end() && it->is_string()) sealed = codec::base64Decode(it->get<std::string>(), false);
    if (!sealed) return Error("DPAPI secret store ciphertext is invalid");

    auto plain = platform::dpapi::unprotect(*sealed, entropyFor(deviceId));
    if (!plain.ok()) return Error::wrap("Windows DPAPI unprotect failed: %w", plain.error());
    return decodeBundle(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

Result<InitInput> decodeInitInput(std::string_view text) {
    auto parsed = json::parseFirst(text);
    if (!parsed.ok()) return Error::wrap("decode secret-store JSON: %w", parsed.error());
    InitInput in;
    std::string token, hmac, password;
    json::ObjectReader reader(*parsed);
    reader.text("deviceId", in.deviceId)
        .text("deviceToken", token)
        .text("hmacSecret", hmac)
        .text("secretStorePath", in.secretStorePath)
        .text("smaartApiPassword", password)
        .rejectUnknown();
    wipeJson(*parsed);
    in.deviceToken = SecretString(std::move(token));
    in.hmacSecret = SecretString(std::move(hmac));
    in.smaartApiPassword = SecretString(std::move(password));
    if (!reader.ok()) return Error::wrap("decode secret-store JSON: %w", reader.status().error());
    if (!json::onlyWhiteSpaceFrom(text, json::firstValueEnd(text))) {
        return Error("secret-store JSON contains trailing data");
    }
    return in;
}

Status checkInitInput(const InitInput& input) {
    std::string missing = missingList({{"device-id", !str::isBlank(input.deviceId)},
                                       {"device-token", !str::isBlank(input.deviceToken.str())},
                                       {"hmac-secret", !str::isBlank(input.hmacSecret.str())},
                                       {"secret-store", !str::isBlank(input.secretStorePath)}});
    if (!missing.empty()) return Error("secret-store initialization missing required field(s): " + missing);
    return {};
}

Status initializeStore(const InitInput& input) {
    NB_TRY(checkInitInput(input));

    SecretBytes backupKey(32);
    NB_TRY(platform::crypto::randomBytes(backupKey.span()));
    auto pair = platform::ed25519::generate();
    if (!pair.ok()) return pair.error();

    Bundle bundle;
    bundle.backupEncryptionKey = SecretString(codec::base64Encode(backupKey.span(), false));
    bundle.deviceToken = input.deviceToken;
    bundle.hmacSecret = input.hmacSecret;
    bundle.updateRequestPrivateKey = SecretString(codec::base64Encode(pair->privateKey.span(), false));
    bundle.smaartApiPassword = SecretString(std::string(str::trimSpace(input.smaartApiPassword.str())));

    // The public key lies beside the store, so the store's folder must exist before it.
    fs::path storePath = pathFromUtf8(input.secretStorePath);
    fs::path folder = storePath.parent_path();
    if (!folder.empty()) {
        auto made = platform::createFolders(folder, platform::Access::inherited);
        if (!made.ok()) return Error::wrap("write update request public key: %w", made.error());
    }
    std::string publicPem = pem::encode("PUBLIC KEY", platform::ed25519::publicKeyToSpki(pair->publicKey));
    auto written = platform::writeFile(folder / kPublicKeyFileName, publicPem, platform::Access::inherited);
    if (!written.ok()) return Error::wrap("write update request public key: %w", written.error());

    return saveBundle(storePath, input.deviceId, bundle);
}

}  // namespace nb::secrets
