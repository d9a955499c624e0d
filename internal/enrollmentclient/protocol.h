#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The fixed values of the station-enrollment protocol that the station and the fleet
// server must agree on. The development fleet server includes this header too, so both
// sides always speak the same protocol.
namespace nb::enrollmentclient::protocol {

inline constexpr std::string_view kStartPath = "/api/station-enrollment/start";
inline constexpr std::string_view kPollPath = "/api/station-enrollment/poll";
inline constexpr std::string_view kAckPath = "/api/station-enrollment/ack";

inline constexpr std::string_view kUserAgent = "Norbantis-Setup/1";
inline constexpr std::string_view kContentType = "application/json";

// The largest answer body either side accepts.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// The server's codes that ask the station to poll again after a delay.
inline constexpr std::string_view kCodePending = "NB-ENR-003";
inline constexpr std::string_view kCodeSlowDown = "NB-ENR-004";

// The acknowledgement's only successful state.
inline constexpr std::string_view kStateConsumed = "consumed";

// The envelope's scheme name.
inline constexpr std::string_view kEnvelopeAlgorithm = "ECDH-P256-HKDF-SHA256-AES-256-GCM";

// Put in front of the session id to form the key-derivation info and the AES-GCM
// additional data, so that an envelope opens only for the session it was sealed for.
inline constexpr std::string_view kEnvelopeLabel = "norbantis/station-enrollment/envelope/1:";
static_assert(kEnvelopeLabel.size() == 40 && kEnvelopeLabel.back() == ':');

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The only Smaart API origin a bootstrap bundle may name.
inline constexpr std::string_view kSmaartApiOrigin = "http://127.0.0.1:26000";

inline constexpr std::int64_t kBootstrapSchemaVersion = 1;

}  // namespace nb::enrollmentclient::protocol
