#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/secret.h"

// The station's secret store: the secret bundle (device token, HMAC secret, backup key,
// update-request signing key, optional Smaart API password) protected with DPAPI for this
// machine and bound to the device id. Written once by the agent's secret-store
// initialisation; read by the agent, the session helper and the support tool.
namespace nb::secrets {

inline constexpr std::string_view kStoreFileName = "agent-secrets.json";
inline constexpr std::string_view kPublicKeyFileName = "update-request-public.pem";
inline constexpr std::string_view kStoreFormat = "windows-dpapi-v1";

// The secret bundle. Keys are kept in their stored text form (standard base64 without "=").
struct Bundle {
    SecretString backupEncryptionKey;      // 32 bytes
    SecretString deviceToken;
    SecretString hmacSecret;
    SecretString updateRequestPrivateKey;  // 64 bytes: Ed25519 seed, then public key
    SecretString smaartApiPassword;        // empty when there is none
};

// A private file must exist and must not be a folder ("inspect private file: %w",
// "private file path points to a directory"). Its access rules are not examined.
Status inspectPrivateFile(const std::filesystem::path& path);

// The DPAPI entropy that binds a store to its device id.
std::vector<std::uint8_t> entropyFor(std::string_view deviceId);

// Protects the bundle for this machine and saves the store file through a temporary file
// in the store's folder (created when missing). A failure is returned as it is.
Status saveBundle(const std::filesystem::path& storePath, std::string_view deviceId, const Bundle& bundle);

// Opens the store file for the device id.
Result<Bundle> loadBundle(const std::filesystem::path& storePath, std::string_view deviceId);

// The JSON object the secret-store initialisation reads from standard input.
struct InitInput {
    std::string deviceId;
    SecretString deviceToken;
    SecretString hmacSecret;
    std::string secretStorePath;
    SecretString smaartApiPassword;
};

// Standard input is read through a limit one byte above this size, so that a larger input
// is recognised as too large.
inline constexpr std::size_t kInitInputMaxBytes = 65536;

// Decodes the initialisation document: one JSON object with only the five members, nothing
// but white space after it ("decode secret-store JSON: %w", "secret-store JSON contains
// trailing data"). Required fields are checked separately.
Result<InitInput> decodeInitInput(std::string_view text);

// The device id, device token, HMAC secret and store path must be non-blank ("secret-store
// initialization missing required field(s): %s").
Status checkInitInput(const InitInput& input);

// Creates the store: a new backup key and update-request key pair, the public key written
// as update-request-public.pem beside the store first, then the store itself.
Status initializeStore(const InitInput& input);

}  // namespace nb::secrets
