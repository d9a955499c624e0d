#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/secret.h"

// The station's bootstrap configuration (bootstrap.json) and its loader, shared by the agent
// and the session helper.
namespace nb::config {

struct BootstrapConfig {
    // Members of bootstrap.json.
    std::string serverUrl;
    std::string deviceId;
    std::string secretStorePath;
    std::string dataDirectory;
    std::string logDirectory;
    std::string conformanceProfilePath;
    std::string smaartApiUrl;
    std::string smaartBuild;
    bool productionMode = false;
    std::string profileTrustCurrentKey;
    std::string profileTrustCurrentKeyId;
    std::string profileTrustNextKey;
    std::string profileTrustNextKeyId;
    std::vector<std::string> profileTrustRevokedKeyIds;
    std::string releaseTrustCurrentKey;
    std::string releaseTrustCurrentKeyId;
    std::string releaseTrustNextKey;
    std::string releaseTrustNextKeyId;
    std::vector<std::string> releaseTrustRevokedKeyIds;
    std::string releaseTrustAuthenticodeSignerFingerprint;
    std::string responseKeyCurrentId;
    std::string responseKeyNextId;
    std::vector<std::string> responseKeyRevokedIds;
    bool allowNonLocalSmaartApi = false;
    bool autoUpdateEnabled = false;
    bool signedUpdateVerificationEnabled = false;

    // From the secret store only.
    SecretString deviceToken;
    SecretString hmacSecret;
    SecretString smaartApiPassword;
    SecretBytes backupEncryptionKey;      // 32 bytes, or empty when the store holds none
    SecretBytes updateRequestSigningKey;  // 64-byte Ed25519 private key, or empty

    // The configuration rules, in their order; the first failure is returned.
    Status validate() const;
};

// Decodes bootstrap.json strictly: only its own members (names matched exactly, else without
// regard to letter case), null leaves a member empty, raw secrets are refused, and whatever
// follows the first JSON value is not examined.
Result<BootstrapConfig> decodeBootstrapConfig(std::string_view text);

// Loads, decodes and validates bootstrap.json and fills in the secrets from the secret
// store it names, opened for its device id.
Result<BootstrapConfig> loadBootstrapConfig(const std::filesystem::path& path);

// The release-trust rules that apply when signed auto-update is enabled.
Status validateReleaseTrust(const BootstrapConfig& config);

// The Smaart API URL rules: ws://, a host, no credentials, query or fragment, and a
// loopback host unless non-local hosts are allowed outside production mode.
Status validateEffectiveSmaartApiUrl(std::string_view smaartApiUrl, bool productionMode, bool allowNonLocalSmaartApi);

// The agent's folder under the program-data folder (Norbantis\Agent), or under the
// temporary folder when `programData` is empty or absent.
std::filesystem::path agentProgramDataFolder(const std::optional<std::string>& programData);

// bootstrap.json in the agent's configuration folder, where the installer writes it.
std::filesystem::path defaultBootstrapPath(const std::optional<std::string>& programData);

}  // namespace nb::config
