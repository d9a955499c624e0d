#include "internal/config/config.h"

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/base/url.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "internal/secrets/secrets.h"

namespace nb::config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRawSecretsRefused =
    "bootstrap config must reference protected local secret storage instead of raw secrets";

// Which rules can run: before the secret store is opened the device token and HMAC secret
// count as present and the update-request signing key is not looked at.
enum class Stage { BeforeSecretStore, Complete };

bool isNotEd25519(const Error& e) { return e.message() == "public key is not Ed25519"; }

Status validateReleaseKey(std::string_view pemText, std::string_view which) {
    const std::string wrap = "auto-update " + std::string(which) + " release trust key %w";
    std::string_view trimmed = str::trimSpace(pemText);
    std::string_view rest;
    auto block = pem::decode(trimmed, &rest);
    // Text before the block (a comment line, a label) is skipped as the PEM reader skips it,
    // as the installation script and the updater accept it; after the block only white space
    // may follow, so a second block cannot ride along.
    if (!block || block->type != "PUBLIC KEY" || !str::isBlank(rest)) {
        return Error::wrap(wrap, Error("must be a PEM-encoded Ed25519 public key"));
    }
    auto key = platform::ed25519::publicKeyFromSpki(block->bytes);
    if (!key.ok()) {
        if (isNotEd25519(key.error())) return Error::wrap(wrap, Error("must be an Ed25519 public key"));
        return Error::wrap(wrap, Error::wrap("parse Ed25519 public key: %w", key.error()));
    }
    return {};
}

Status validateAt(const BootstrapConfig& c, Stage stage) {
    const bool secretsCount = stage == Stage::BeforeSecretStore;
    std::vector<std::string> missing;
    if (str::isBlank(c.serverUrl)) missing.emplace_back("serverUrl");
    if (str::isBlank(c.deviceId)) missing.emplace_back("deviceId");
    if (!secretsCount && str::isBlank(c.deviceToken.str())) missing.emplace_back("deviceToken");
    if (!secretsCount && str::isBlank(c.hmacSecret.str())) missing.emplace_back("hmacSecret");
    if (str::isBlank(c.secretStorePath)) missing.emplace_back("secretStorePath");
    if (!missing.empty()) return Error("bootstrap config missing required field(s): " + str::join(missing, ", "));

    auto server = url::parse(c.serverUrl);
    if (!server.ok() || server->scheme.empty() || server->host.empty()) {
        return Error("bootstrap config serverUrl must be an absolute URL");
    }
    if (server->scheme != "https" && server->scheme != "http") {
        return Error("bootstrap config serverUrl must use http or https");
    }
    if (server->scheme == "http" && !url::isLoopbackHost(server->host)) {
        return Error("bootstrap config serverUrl must use https outside loopback development");
    }

    if (c.autoUpdateEnabled) {
        if (!c.signedUpdateVerificationEnabled) {
            return Error("auto-update remains disabled until signed update verification is enabled");
        }
        if (stage == Stage::Complete && c.updateRequestSigningKey.size() != 64) {
            return Error("auto-update requires protected request signing material");
        }
        NB_TRY(validateReleaseTrust(c));
    }

    if (!c.smaartApiUrl.empty()) {
        auto st = validateEffectiveSmaartApiUrl(c.smaartApiUrl, c.productionMode, c.allowNonLocalSmaartApi);
        if (!st.ok()) return Error::wrap("bootstrap config %w", st.error());
    }
    return {};
}

// A key from the store in its text form: standard base64 without "=".
std::optional<codec::Bytes> storedKey(const SecretString& text) { return codec::base64Decode(text.str(), false); }

}  // namespace

Status BootstrapConfig::validate() const { return validateAt(*this, Stage::Complete); }

Result<BootstrapConfig> decodeBootstrapConfig(std::string_view text) {
    auto parsed = json::parseFirst(text);
    if (!parsed.ok()) return parsed.error();
    BootstrapConfig c;
    json::ObjectReader r(*parsed);
    r.text("serverUrl", c.serverUrl)
        .text("deviceId", c.deviceId)
        .text("secretStorePath", c.secretStorePath)
        .text("dataDirectory", c.dataDirectory)
        .text("logDirectory", c.logDirectory)
        .text("conformanceProfilePath", c.conformanceProfilePath)
        .text("smaartApiUrl", c.smaartApiUrl)
        .text("smaartBuild", c.smaartBuild)
        .boolean("productionMode", c.productionMode)
        .text("profileTrustCurrentKey", c.profileTrustCurrentKey)
        .text("profileTrustCurrentKeyId", c.profileTrustCurrentKeyId)
        .text("profileTrustNextKey", c.profileTrustNextKey)
        .text("profileTrustNextKeyId", c.profileTrustNextKeyId)
        .textList("profileTrustRevokedKeyIds", c.profileTrustRevokedKeyIds)
        .text("releaseTrustCurrentKey", c.releaseTrustCurrentKey)
        .text("releaseTrustCurrentKeyId", c.releaseTrustCurrentKeyId)
        .text("releaseTrustNextKey", c.releaseTrustNextKey)
        .text("releaseTrustNextKeyId", c.releaseTrustNextKeyId)
        .textList("releaseTrustRevokedKeyIds", c.releaseTrustRevokedKeyIds)
        .text("releaseTrustAuthenticodeSignerFingerprint", c.releaseTrustAuthenticodeSignerFingerprint)
        .text("responseKeyCurrentId", c.responseKeyCurrentId)
        .text("responseKeyNextId", c.responseKeyNextId)
        .textList("responseKeyRevokedIds", c.responseKeyRevokedIds)
        .boolean("allowNonLocalSmaartApi", c.allowNonLocalSmaartApi)
        .boolean("autoUpdateEnabled", c.autoUpdateEnabled)
        .boolean("signedUpdateVerificationEnabled", c.signedUpdateVerificationEnabled);
    // The credential members are known names, but a text in them is refused below.
    std::string rawToken, rawHmac, rawPassword;
    const json::Value* token = r.member("deviceToken");
    const json::Value* hmac = r.member("hmacSecret");
    const json::Value* password = r.member("smaartApiPassword");
    r.text("deviceToken", rawToken).text("hmacSecret", rawHmac).text("smaartApiPassword", rawPassword);
    wipe(rawToken);
    wipe(rawHmac);
    wipe(rawPassword);
    r.rejectUnknown();
    if (!r.ok()) return r.status().error();
    for (const json::Value* v : {token, hmac, password}) {
        if (v != nullptr && v->is_string()) return Error(std::string(kRawSecretsRefused));
    }
    return c;
}

Result<BootstrapConfig> loadBootstrapConfig(const fs::path& path) {
    if (auto st = secrets::inspectPrivateFile(path); !st.ok()) {
        return Error::wrap("validate bootstrap config permissions: %w", st.error());
    }
    auto text = platform::readFile(path);
    if (!text.ok()) return Error::wrap("load bootstrap config: %w", text.error());
    auto decoded = decodeBootstrapConfig(*text);
    if (!decoded.ok()) return Error::wrap("parse bootstrap config: %w", decoded.error());
    BootstrapConfig c = std::move(*decoded);

    NB_TRY(validateAt(c, Stage::BeforeSecretStore));

    auto bundle = secrets::loadBundle(pathFromUtf8(c.secretStorePath), c.deviceId);
    if (!bundle.ok()) return Error::wrap("load local encrypted secret fallback: %w", bundle.error());
    if (!bundle->backupEncryptionKey.empty()) {
        auto key = storedKey(bundle->backupEncryptionKey);
        if (!key || key->size() != 32) {
            if (key) wipe(*key);
            return Error("local backup encryption key is invalid");
        }
        c.backupEncryptionKey = SecretBytes(std::move(*key));
    }
    if (!bundle->updateRequestPrivateKey.empty()) {
        auto key = storedKey(bundle->updateRequestPrivateKey);
        if (!key) return Error("local update request signing key is invalid");
        c.updateRequestSigningKey = SecretBytes(std::move(*key));
    }
    c.deviceToken = std::move(bundle->deviceToken);
    c.hmacSecret = std::move(bundle->hmacSecret);
    c.smaartApiPassword = std::move(bundle->smaartApiPassword);

    if (str::isBlank(c.dataDirectory)) c.dataDirectory = pathToUtf8(path.parent_path() / "data");
    if (str::isBlank(c.logDirectory)) c.logDirectory = pathToUtf8(path.parent_path() / "logs");
    if (c.responseKeyCurrentId.empty()) c.responseKeyCurrentId = "current";
    if (c.responseKeyNextId.empty()) c.responseKeyNextId = "next";

    NB_TRY(c.validate());
    return c;
}

Status validateReleaseTrust(const BootstrapConfig& c) {
    std::string_view currentId = str::trimSpace(c.releaseTrustCurrentKeyId);
    std::string_view nextId = str::trimSpace(c.releaseTrustNextKeyId);
    if (currentId.empty() || nextId.empty()) return Error("auto-update requires current and next release trust key IDs");
    if (currentId == nextId) return Error("auto-update requires distinct current and next release trust key IDs");
    for (const auto& entry : c.releaseTrustRevokedKeyIds) {
        std::string_view revoked = str::trimSpace(entry);
        if (revoked.empty()) continue;
        if (revoked == currentId) return Error("auto-update current release trust key ID is revoked");
    }
    for (const auto& entry : c.releaseTrustRevokedKeyIds) {
        std::string_view revoked = str::trimSpace(entry);
        if (revoked.empty()) continue;
        if (revoked == nextId) return Error("auto-update next release trust key ID is revoked");
    }
    NB_TRY(validateReleaseKey(c.releaseTrustCurrentKey, "current"));
    NB_TRY(validateReleaseKey(c.releaseTrustNextKey, "next"));
    if (!codec::isLowerHex(c.releaseTrustAuthenticodeSignerFingerprint, 64)) {
        return Error("auto-update requires a lowercase 64-hex Authenticode signer fingerprint");
    }
    return {};
}

Status validateEffectiveSmaartApiUrl(std::string_view smaartApiUrl, bool productionMode, bool allowNonLocalSmaartApi) {
    auto u = url::parse(str::trimSpace(smaartApiUrl));
    if (!u.ok() || u->scheme != "ws" || u->host.empty() || u->hasUserInfo || u->hasQuery || u->hasFragment) {
        return Error("smaartApiUrl must be an absolute ws:// URL without credentials, query or fragment");
    }
    bool nonLocalAllowed = allowNonLocalSmaartApi && !productionMode;
    if (!nonLocalAllowed && !url::isLoopbackHost(u->host)) return Error("smaartApiUrl must use loopback in production");
    return {};
}

fs::path agentProgramDataFolder(const std::optional<std::string>& programData) {
    fs::path base = programData && !programData->empty() ? pathFromUtf8(*programData) : platform::tempDirectory();
    return base / "Norbantis" / "Agent";
}

fs::path defaultBootstrapPath(const std::optional<std::string>& programData) {
    return agentProgramDataFolder(programData) / "config" / "bootstrap.json";
}

}  // namespace nb::config
