/*
 * Tests protect and unprotect, each test under its own fresh simulation root. They cover round
 * trips for both scopes and the owner-only 32-byte machine key being created once and then reused.
 * They also check that altered or mismatched blobs are refused, and that the calls fail when the
 * root is unset or the key file is damaged. A blob begins with a six-byte header (magic, version,
 * scope byte), followed by the nonce and the sealed data, which is why a test edits byte 5.
 */
#include "internal/platform/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/codec.h"
#include "internal/testsupport/sim_root.h"

namespace nb::platform::dpapi {
namespace {

// Views the string's characters as bytes, as protect and unprotect take them.
std::span<const std::uint8_t> bytes(std::string_view s) { return codec::asBytes(s); }

TEST(Dpapi, RoundTripsForEachScope) {
    testsupport::ScopedSimRoot sim;
    for (Scope scope : {Scope::LocalMachine, Scope::CurrentUser}) {
        auto blob = protect(bytes("the bundle"), bytes("entropy"), scope);
        ASSERT_TRUE(blob.ok()) << blob.error().message();
        std::string asText(blob->begin(), blob->end());
        // The blob must not contain the plaintext in the clear.
        EXPECT_EQ(asText.find("the bundle"), std::string::npos);
        auto plain = unprotect(*blob, bytes("entropy"));
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        EXPECT_EQ(std::string(plain->data(), plain->data() + plain->size()), "the bundle");
    }
}

TEST(Dpapi, MachineKeyIsCreatedOwnerOnlyAndReused) {
    testsupport::ScopedSimRoot sim;
    auto first = protect(bytes("a"), {}, Scope::LocalMachine);
    ASSERT_TRUE(first.ok());
    struct stat st {};
    auto keyPath = sim.root() / "state" / "dpapi" / "machine.key";
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    // Only the owner may read or write the key, and the file holds exactly the 32 key bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // A second protection must use the same key, or the first blob would stop opening.
    ASSERT_TRUE(protect(bytes("b"), {}, Scope::LocalMachine).ok());
    // Reopening the first blob proves the second protect reused the key rather than replacing it.
    EXPECT_TRUE(unprotect(*first, {}).ok());
}

TEST(Dpapi, RefusesWhatItMustNotOpen) {
    testsupport::ScopedSimRoot sim;
    auto blob = protect(bytes("secret"), bytes("device-1"), Scope::LocalMachine);
    ASSERT_TRUE(blob.ok());

    auto altered = *blob;
    // Flipping the last byte changes the authentication tag, so opening must fail.
    altered.back() ^= 1;
    auto otherScope = *blob;
    // Scope byte 2 selects the user key, not the machine key that sealed the blob. The header is
    // also authenticated, so the edit alone breaks the tag check.
    otherScope[5] = 2;  // claims user scope: a different key

    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::string entropy;
    };
    const Case cases[] = {
        {"other entropy", *blob, "device-2"},
        {"no entropy", *blob, ""},
        {"altered", altered, "device-1"},
        {"other scope", otherScope, "device-1"},
        {"not protected data", std::vector<std::uint8_t>{'{', '}'}, "device-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must fail. Empty entropy fails too, because the entropy is authenticated along
        // with the header.
        EXPECT_FALSE(unprotect(c.data, bytes(c.entropy)).ok());
    }
}

TEST(Dpapi, OtherMachineCannotOpen) {
    std::vector<std::uint8_t> blob;
    {
        testsupport::ScopedSimRoot first;
        auto r = protect(bytes("secret"), {}, Scope::LocalMachine);
        ASSERT_TRUE(r.ok());
        blob = *r;
    }
    testsupport::ScopedSimRoot second;
    // The second root gets its own machine key, made by this call, so the blob sealed under the
    // first root's key must not open.
    ASSERT_TRUE(protect(bytes("x"), {}, Scope::LocalMachine).ok());  // this machine's own key
    EXPECT_FALSE(unprotect(blob, {}).ok());
}

TEST(Dpapi, FailsHonestlyWithoutSimulatorRoot) {
    testsupport::ScopedSimRoot sim;
    sim.unset();
    auto r = protect(bytes("secret"), {}, Scope::LocalMachine);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("NORBANTIS_SIM_ROOT"), std::string::npos);
}

TEST(Dpapi, DamagedKeyIsReported) {
    testsupport::ScopedSimRoot sim;
    auto dir = sim.root() / "state" / "dpapi";
    std::filesystem::create_directories(dir);
    // Five bytes instead of 32 make the key damaged. protect reads an existing key rather than
    // replacing it, so it must fail and say so.
    FILE* f = std::fopen((dir / "machine.key").c_str(), "w");
    std::fputs("short", f);
    std::fclose(f);
    auto r = protect(bytes("secret"), {}, Scope::LocalMachine);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("damaged"), std::string::npos);
}

}  // namespace
}  // namespace nb::platform::dpapi
