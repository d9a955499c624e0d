/*
 * Round-trip and refusal tests for the DPAPI wrappers. Data is sealed with protect and opened with
 * unprotect, in each scope and with and without entropy. Every way of opening that must fail has
 * to end in the single fixed error message.
 */
#include "internal/platform/dpapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nb::platform::dpapi {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DpapiWin32, RoundTripsForEachScope) {
    const Bytes secret = bytesOf("device token nbdtk_0123456789");
    const Bytes entropy = bytesOf("norbantis agent credentials");
    for (Scope scope : {Scope::LocalMachine, Scope::CurrentUser}) {
        auto sealed = protect(secret, entropy, scope);
        ASSERT_TRUE(sealed.ok()) << sealed.error().message();
        // The sealed form must not contain the plaintext as a plain byte run.
        EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()), sealed->end())
            << "the plaintext shows in the protected form";
        auto opened = unprotect(*sealed, entropy);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(Bytes(opened->data(), opened->data() + opened->size()), secret);
    }
}

TEST(DpapiWin32, RoundTripsWithoutEntropy) {
    const Bytes secret = bytesOf("secret");
    auto sealed = protect(secret, {}, Scope::LocalMachine);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    auto opened = unprotect(*sealed, {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(Bytes(opened->data(), opened->data() + opened->size()), secret);
    // Data sealed without entropy does not open once entropy is supplied; the entropy has to match
    // exactly, including being absent.
    EXPECT_FALSE(unprotect(*sealed, bytesOf("entropy added later")).ok());
}

TEST(DpapiWin32, RefusesWhatItMustNotOpen) {
    const Bytes secret = bytesOf("secret");
    const Bytes entropy = bytesOf("the right entropy");
    auto sealed = protect(secret, entropy, Scope::LocalMachine);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    Bytes altered = *sealed;
    altered.back() ^= 0x01;  // the blob's signature
    // Dropping the last byte has to be caught just as flipping it is.
    Bytes truncated(sealed->begin(), sealed->end() - 1);
    struct Case {
        const char* name;
        Bytes data;
        Bytes entropy;
    } cases[] = {
        {"other entropy", *sealed, bytesOf("the wrong entropy")},
        {"no entropy", *sealed, {}},
        {"altered", altered, entropy},
        {"truncated", truncated, entropy},
        {"not protected at all", secret, entropy},
    };
    // Each case has to fail with exactly the same message, so callers cannot tell one cause from
    // another.
    for (const auto& c : cases) {
        auto opened = unprotect(c.data, c.entropy);
        EXPECT_FALSE(opened.ok()) << c.name;
        if (!opened.ok()) {
            EXPECT_EQ(opened.error().message(),
                      "the data was protected on another machine, for another user or with other entropy, or was altered")
                << c.name;
        }
    }
}

}  // namespace
}  // namespace nb::platform::dpapi
