#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// The local computer's certificate stores, beyond what certutil.exe imports into them: what
// a trusted certificate may vouch for on this computer.
namespace nb::platform::certstore {

inline constexpr std::string_view kServerAuthenticationOid = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kCodeSigningOid = "1.3.6.1.5.5.7.3.3";

// Whether `text` is a dotted object identifier as a certificate names purposes: at least two
// arcs of decimal digits, without leading zeros, the first 0, 1 or 2.
bool isObjectIdentifier(std::string_view text);

class Stores {
public:
    virtual ~Stores() = default;

    // Limits what the computer trusts the certificate `der` for in its system store `store`
    // ("Root", "TrustedPublisher") to `purposes` (dotted object identifiers, at least one):
    // the store entry's enhanced-key-usage property, which Windows intersects with the
    // certificate's own usages wherever a chain runs through the entry. The entry is found by
    // the certificate's SHA-1 thumbprint, and the property is read back from the store before
    // success is reported. A store that does not hold the certificate gives a NotFound error
    // and is left as it was; changing a computer store takes an administrator.
    virtual Status limitPurposes(std::string_view store, std::span<const std::uint8_t> der,
                                 std::span<const std::string_view> purposes) = 0;

    // The purposes the store entry is limited to, in the order stored; empty when the entry
    // carries no such limit. NotFound when the store does not hold the certificate.
    virtual Result<std::vector<std::string>> purposes(std::string_view store, std::span<const std::uint8_t> der) = 0;
};

Stores& systemStores();

}  // namespace nb::platform::certstore
