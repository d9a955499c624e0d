/*
 * Exercises the Windows diagnostics against the live system: the program and temporary paths, disk
 * space, Authenticode signer checks, service SIDs, and whether an access list grants a service SID
 * some access. The signing test keeps TrustedForTheTest alive while it checks the signed child
 * program, so the test certificate sits among the machine's trusted roots only for that span. The
 * access tests build lists from security descriptor text through Descriptor. kGrantCases drives
 * both the in-memory check with aclGrants and the check on a real folder with serviceSidHasAccess,
 * so the two paths must agree case by case.
 */
#include "internal/platform/diagnostics.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "internal/base/codec.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "internal/platform/win32/diagnostics.h"
#include "internal/platform/win32/files.h"
#include "internal/platform/win32/wide.h"
#include "internal/platform/win32/wine_test_util.h"

// The encoded bytes of the tests' code-signing certificate. They serve both as the root to trust
// and as the expected signer: the signer check reports the hex SHA-256 of these bytes.
std::span<const std::uint8_t> fixture_codesign_cer();

namespace nb::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemWin32, ExecutablePathNamesTheTestProgram) {
    auto exe = executablePath();
    ASSERT_TRUE(exe.ok()) << exe.error().message();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename().wstring(), L"nb_platform_win32_test.exe");
    auto info = inspectPath(*exe);
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info->isDirectory);
    auto temp = inspectPath(tempDirectory());
    ASSERT_TRUE(temp.ok()) << pathToUtf8(tempDirectory());
    EXPECT_TRUE(temp->isDirectory);
    // tempDirectory is expected to come back without the trailing separator, so paths joined onto
    // it carry no doubled backslash.
    EXPECT_NE(tempDirectory().native().back(), L'\\');
}

TEST(DiagnosticsWin32, DiskSpaceOfTheTemporaryFolder) {
    auto space = diagnostics::diskSpace(tempDirectory());
    ASSERT_TRUE(space.ok()) << space.error().message();
    EXPECT_GT(space->totalBytes, 0u);
    EXPECT_GT(space->availableBytes, 0u);
    EXPECT_LE(space->availableBytes, space->totalBytes);
    // The path is two levels below a folder that does not exist, and the error must still be
    // NotFound rather than a general failure.
    auto missing = diagnostics::diskSpace(tempDirectory() / "nb-no-such-folder" / "below");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
}

TEST(DiagnosticsWin32, AnUnsignedProgramHasNoSigner) {
    auto exe = executablePath();
    ASSERT_TRUE(exe.ok());
    auto signer = diagnostics::authenticodeSigner(*exe);
    // The outer optional says whether the platform can check signatures at all; on Windows it must
    // always be present, even when the check itself fails.
    ASSERT_TRUE(signer.has_value()) << "Windows has Authenticode";
    ASSERT_FALSE(signer->ok());
    EXPECT_EQ(signer->error().message(), pathToUtf8(*exe) + " carries no Authenticode signature");
    // A program that does not exist gives NotFound, not the "carries no Authenticode signature"
    // error.
    auto missing = diagnostics::authenticodeSigner(exe->parent_path() / "nb-no-such-program.exe");
    ASSERT_TRUE(missing.has_value());
    ASSERT_FALSE(missing->ok());
    EXPECT_TRUE(missing->error().is(ErrorKind::NotFound)) << missing->error().message();
}

// The tests' code-signing certificate among the machine's trusted roots while it lives, as
// the setup imports the fleet's root: Windows verifies the signer's chain up to a trusted root.
class TrustedForTheTest {
public:
    // CERT_STORE_ADD_NEW fails when the same certificate is already in the store. A leftover from
    // an earlier run therefore shows up as an error instead of being adopted and later deleted.
    explicit TrustedForTheTest(std::span<const std::uint8_t> der) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (store_ == nullptr ||
            !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_NEW, &added_)) {
            // On any failure added_ stays null, so the destructor removes only a certificate that
            // this object added itself.
            error_ = win32::systemErrorText(GetLastError());
        }
    }
    // The certificate is deleted before the store is closed, because added_ belongs to store_.
    ~TrustedForTheTest() {
        if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees the context too
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    TrustedForTheTest(const TrustedForTheTest&) = delete;
    TrustedForTheTest& operator=(const TrustedForTheTest&) = delete;
    // The error is empty exactly when the certificate went in.
    const std::string& error() const { return error_; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
    std::string error_;
};

TEST(DiagnosticsWin32, ASignedProgramNamesItsSigner) {
    TrustedForTheTest trusted(fixture_codesign_cer());
    ASSERT_EQ(trusted.error(), "") << "the test certificate cannot be made a trusted root";
    auto exe = executablePath();
    ASSERT_TRUE(exe.ok());
    auto program = exe->parent_path() / "nb_win32_test_child-signed.exe";
    auto signer = diagnostics::authenticodeSigner(program);
    ASSERT_TRUE(signer.has_value());
    ASSERT_TRUE(signer->ok()) << signer->error().message();
    // This proves that the signer is identified by the SHA-256 of its certificate's encoded bytes,
    // hex-encoded.
    EXPECT_EQ(signer->value(), codec::hexEncode(crypto::sha256(fixture_codesign_cer())));

    // One byte of the program changed after signing: the signature no longer holds.
    auto bytes = readFile(program);
    ASSERT_TRUE(bytes.ok());
    std::string altered = *bytes;
    // Flip the lowest bit of the middle byte. That byte lies inside the signed content, so the
    // file still looks signed but the hash no longer matches.
    altered[altered.size() / 2] ^= 0x01;
    std::uint8_t random[6];
    ASSERT_TRUE(crypto::randomBytes(random).ok());
    // A random suffix keeps concurrent runs from writing the same temporary file.
    auto copy = tempDirectory() / pathFromUtf8("nb-altered-" + codec::hexEncode(random) + ".exe");
    ASSERT_TRUE(writeFile(copy, altered, platform::Access::inherited).ok());
    // The copy is removed right after the check and before any assertion can end the test. The
    // result of the removal is ignored.
    auto broken = diagnostics::authenticodeSigner(copy);
    (void)removeFile(copy);
    ASSERT_TRUE(broken.has_value());
    ASSERT_FALSE(broken->ok());
    // This checks only the prefix, with rfind at position 0. The reason after the colon is the
    // system's own text and may vary.
    EXPECT_EQ(broken->error().message().rfind("the Authenticode signature of " + pathToUtf8(copy) + " is not valid: ", 0), 0u)
        << broken->error().message();
}

// What `sc showsid` prints: the SID follows from the name, whatever its case.
TEST(DiagnosticsWin32, ServiceSidsFollowFromTheName) {
    struct Case {
        const char* name;
        const char* sid;
    } cases[] = {
        {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
        {"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
    };
    // Both spellings must give the same SID, because the name is upper-cased before it is hashed.
    for (const auto& c : cases) {
        auto sid = win32::serviceSid(c.name);
        ASSERT_TRUE(sid.ok()) << c.name;
        EXPECT_EQ(win32::sidText(*sid), c.sid) << c.name;
    }
    // An empty name has no service SID and is refused.
    EXPECT_FALSE(win32::serviceSid("").ok());
}

// A descriptor made from the security descriptor language, freed at the end.
class Descriptor {
public:
    explicit Descriptor(const std::wstring& sddl) {
        // If the text does not parse, sd_ stays null and dacl() returns null. aclGrants reads null
        // as "no list", which grants everything, so a bad descriptor must fail here rather than
        // pass later.
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
            << win32::systemErrorText(GetLastError());
    }
    ~Descriptor() { LocalFree(sd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // This returns null both when the descriptor failed and when it has no list; the present flag
    // is not consulted.
    PACL dacl() const {
        PACL dacl = nullptr;
        BOOL present = FALSE, defaulted = FALSE;
        if (sd_ != nullptr) GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted);
        return dacl;
    }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The service SID as UTF-16 text, for splicing into descriptor text. Both results are dereferenced
// unchecked, so it only suits non-empty names.
std::wstring sidOf(const char* service) { return *win32::toWide(win32::sidText(*win32::serviceSid(service))); }

// The agent may read and run (RX, as icacls writes it); the updater may modify (M); the
// agent's modify entry is inherit-only, for what lies below, and must not count for the
// folder itself; a deny entry is no grant.
std::wstring grantsForTheAgentAndTheUpdater() {
    const std::wstring agent = sidOf("NorbantisAgent"), updater = sidOf("NorbantisUpdater");
    return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + agent + L")(A;OICIIO;0x1301bf;;;" + agent +
           L")(A;OICI;0x1301bf;;;" + updater + L")(D;;FA;;;" + sidOf("DeniedService") + L")";
}

struct GrantCase {
    const char* service;
    diagnostics::Access access;
    bool want;
};

// The agent's Modify is false because only its inherit-only entry would grant it. DeniedService
// has only a deny entry. SomeOtherService appears nowhere in the list.
const GrantCase kGrantCases[] = {
    {"NorbantisAgent", diagnostics::Access::Read, true},
    {"NorbantisAgent", diagnostics::Access::ReadExecute, true},
    {"NorbantisAgent", diagnostics::Access::Modify, false},
    {"norbantisagent", diagnostics::Access::ReadExecute, true},
    {"NorbantisUpdater", diagnostics::Access::Modify, true},
    {"NorbantisUpdater", diagnostics::Access::Read, true},
    {"DeniedService", diagnostics::Access::Read, false},
    {"SomeOtherService", diagnostics::Access::Read, false},
};

TEST(DiagnosticsWin32, ServiceSidGrantsAreReadFromTheList) {
    Descriptor rules(grantsForTheAgentAndTheUpdater());
    for (const auto& c : kGrantCases) {
        auto sid = win32::serviceSid(c.service);
        ASSERT_TRUE(sid.ok());
        EXPECT_EQ(win32::aclGrants(rules.dacl(), sid->data(), c.access), c.want)
            << c.service << " " << static_cast<int>(c.access);
    }
    // Generic rights count as what they stand for on a file.
    auto agent = *win32::serviceSid("NorbantisAgent");
    // GR has to be mapped to file rights before it can satisfy Read, and it still falls short of
    // Modify.
    Descriptor generic(L"D:P(A;OICI;FA;;;BA)(A;OICI;GR;;;" + sidOf("NorbantisAgent") + L")");
    EXPECT_TRUE(win32::aclGrants(generic.dacl(), agent.data(), diagnostics::Access::Read));
    EXPECT_FALSE(win32::aclGrants(generic.dacl(), agent.data(), diagnostics::Access::Modify));
    // "D:P" is a protected list that is present but holds no entries, unlike a null list.
    Descriptor none(L"D:P");
    EXPECT_FALSE(win32::aclGrants(none.dacl(), agent.data(), diagnostics::Access::Read)) << "an empty list grants nothing";
    EXPECT_TRUE(win32::aclGrants(nullptr, agent.data(), diagnostics::Access::Modify)) << "no list grants everything";
}

// The missing-folder case runs before the Wine skip, so it is checked everywhere.
TEST(DiagnosticsWin32, ServiceSidAccessOfAFolder) {
    auto missing = diagnostics::serviceSidHasAccess("NorbantisAgent", tempDirectory() / "nb-no-such-folder",
                                                    diagnostics::Access::Read);
    ASSERT_TRUE(missing.has_value());
    ASSERT_FALSE(missing->ok());
    EXPECT_TRUE(missing->error().is(ErrorKind::NotFound)) << missing->error().message();

    NB_SKIP_UNDER_WINE_ACCESS_RULES();
    std::uint8_t random[6];
    ASSERT_TRUE(crypto::randomBytes(random).ok());
    auto dir = tempDirectory() / pathFromUtf8("nb-acl-" + codec::hexEncode(random));
    ASSERT_TRUE(createFolders(dir, platform::Access::inherited).ok());
    Descriptor rules(grantsForTheAgentAndTheUpdater());
    // The extended form lets the Win32 call take the path regardless of its length.
    std::wstring name = *win32::extendedPath(dir);
    // PROTECTED_DACL_SECURITY_INFORMATION stops the folder from inheriting entries from the
    // temporary folder. Only the list's own entries apply, which is what kGrantCases expects.
    DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     rules.dacl(), nullptr);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << win32::systemErrorText(rc);
    // These are the same cases as the in-memory test, now answered from the folder's stored
    // security.
    for (const auto& c : kGrantCases) {
        auto has = diagnostics::serviceSidHasAccess(c.service, dir, c.access);
        ASSERT_TRUE(has.has_value());
        ASSERT_TRUE(has->ok()) << has->error().message();
        EXPECT_EQ(has->value(), c.want) << c.service << " " << static_cast<int>(c.access);
    }
    EXPECT_TRUE(removeTree(dir).ok());
}

}  // namespace
}  // namespace nb::platform
