#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// The updater's trust configuration: the release keys it accepts, what is revoked and whose
// Authenticode signature the program files must carry.
namespace nb::windowsupdate {

struct Trust {
    std::string currentKeyId;
    std::vector<std::uint8_t> currentPublicKey;  // 32-byte Ed25519 key
    std::string nextKeyId;
    std::optional<std::vector<std::uint8_t>> nextPublicKey;  // none when no next key is set
    std::set<std::string> revokedKeyIds;                     // exact texts
    std::set<std::string> revokedReleaseIds;                 // exact texts
    std::string authenticodeSignerFingerprint;               // lower case
};

// Decodes the text of update-trust.json: one JSON object with exactly the known members and
// nothing but white space after it; the current key (and the next one unless it is blank)
// must be a PEM block holding an Ed25519 public key.
Result<Trust> parseTrust(std::string_view text);

// Reads and decodes update-trust.json.
Result<Trust> loadTrust(const std::filesystem::path& path);

}  // namespace nb::windowsupdate
