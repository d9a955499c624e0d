/*
 * Tests the simulated certificate stores inside a scratch simulator root. Arbitrary bytes are
 * placed as THUMBPRINT.cer in a store folder, and their purposes are limited and read back.
 * Further cases check that wrong stores, certificates, purposes, names and an unset root fail
 * without writing a .eku file. Others check that an unprivileged caller is refused, and that
 * isObjectIdentifier accepts only dotted decimal arcs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/codec.h"
#include "internal/platform/certstore.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/unprivileged_test_util.h"
#include "internal/platform/sha1.h"
#include "internal/testsupport/sim_root.h"

namespace nb::platform::certstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The simulator names an entry by the SHA-1 thumbprint of its bytes and compares nothing
// else, so any bytes stand for a certificate here.
const std::string kCertificate = "\x30\x82\x01\x0a the DER bytes of a certificate";

std::span<const std::uint8_t> der() {
    return {reinterpret_cast<const std::uint8_t*>(kCertificate.data()), kCertificate.size()};
}

// Upper-case hex of the SHA-1, the same file name the stores derive for an entry.
std::string thumbprint() {
    std::string hex = codec::hexEncode(sha1(der()));
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

struct Station {
    testsupport::ScopedSimRoot sim;
    std::filesystem::path store(const char* name) { return sim.root() / "state" / "certstore" / name; }
    void import(const char* name) {
        ASSERT_TRUE(createFolders(store(name), Access::inherited).ok());
        // Writes the bytes under their thumbprint, so the store finds the entry by that name and
        // matching content.
        ASSERT_TRUE(writeFile(store(name) / (thumbprint() + ".cer"), kCertificate, Access::inherited).ok());
    }
};

constexpr std::string_view kServerAndCode[] = {kServerAuthenticationOid, kCodeSigningOid};
constexpr std::string_view kCode[] = {kCodeSigningOid};

TEST(SimulatedCertificateStores, LimitsAnEntryAndReadsItBack) {
    Station s;
    s.import("Root");
    auto& stores = systemStores();
    // With no .eku file yet, the entry reads as having no purposes, not as an error.
    ASSERT_THAT(stores.purposes("Root", der()).value(), IsEmpty());
    auto st = stores.limitPurposes("root", der(), kServerAndCode);  // store names ignore letter case
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_THAT(stores.purposes("Root", der()).value(), ElementsAre("1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.3"));
    // The property file holds one identifier a line, each ended by a newline, in the order given.
    EXPECT_EQ(readFile(s.store("Root") / (thumbprint() + ".eku")).value(), "1.3.6.1.5.5.7.3.1\n1.3.6.1.5.5.7.3.3\n");
    // A second limit replaces the first.
    ASSERT_TRUE(stores.limitPurposes("Root", der(), kCode).ok());
    EXPECT_THAT(stores.purposes("Root", der()).value(), ElementsAre("1.3.6.1.5.5.7.3.3"));
}

TEST(SimulatedCertificateStores, RefusesWhatWindowsRefusesAndChangesNothing) {
    Station s;
    s.import("Root");
    auto& stores = systemStores();
    // Another store, or another certificate, holds no such entry.
    auto other = stores.limitPurposes("TrustedPublisher", der(), kCode);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.error().is(ErrorKind::NotFound)) << other.error().message();
    const std::string changed = kCertificate + "x";
    auto otherCert = stores.limitPurposes(
        "Root", std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()), kCode);
    EXPECT_TRUE(otherCert.error().is(ErrorKind::NotFound));
    constexpr std::string_view kNotAnOid[] = {"serverAuth"};
    EXPECT_THAT(stores.limitPurposes("Root", der(), kNotAnOid).error().message(), HasSubstr("not an object identifier"));
    EXPECT_FALSE(stores.limitPurposes("Root", der(), std::span<const std::string_view>()).ok());
    EXPECT_FALSE(stores.limitPurposes("../Root", der(), kCode).ok());
    // None of the refused calls above left a property file behind.
    EXPECT_FALSE(inspectPath(s.store("Root") / (thumbprint() + ".eku")).ok());

    // With the root variable gone, the error names the missing variable.
    s.sim.unset();
    EXPECT_THAT(stores.limitPurposes("Root", der(), kCode).error().message(), HasSubstr("NORBANTIS_SIM_ROOT"));
}

TEST(SimulatedCertificateStores, OnlyAnAdministratorLimitsAnEntry) {
    Station s;
    s.import("Root");
    // Lets other users read and traverse the root, so the unprivileged call reaches the entry and
    // fails on rights, not on folder access.
    std::filesystem::permissions(s.sim.root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
    auto limited = runWithoutRights([] {
        auto st = systemStores().limitPurposes("Root", der(), kCode);
        return !st.ok() && st.error().message().find("Access is denied.") != std::string::npos;
    });
    // runWithoutRights gives nothing when rights cannot be dropped; the test is then skipped, not
    // failed.
    if (!limited) GTEST_SKIP() << "cannot drop root's rights here";
    EXPECT_TRUE(*limited);
    EXPECT_FALSE(inspectPath(s.store("Root") / (thumbprint() + ".eku")).ok());
}

TEST(ObjectIdentifiers, AreDottedDecimalArcs) {
    for (std::string_view ok : {"1.3.6.1.5.5.7.3.1", "2.5.29.37.0", "0.9"}) EXPECT_TRUE(isObjectIdentifier(ok)) << ok;
    // "1.03" has a leading zero, "3.1" and "12.3" a first arc above 2, "1" a single arc, and "1.3
    // " a trailing space.
    for (std::string_view bad : {"", "1", "3.1", "1..3", "1.3.", ".1.3", "1.03", "1.3.a", "serverAuth", "1.3 ", "12.3"}) {
        EXPECT_FALSE(isObjectIdentifier(bad)) << bad;
    }
}

}  // namespace
}  // namespace nb::platform::certstore
