/*
 * Tests the Windows side of the file helpers: the access lists each Access mode gives new files
 * and folders, replacing a file without leftovers, non-ASCII and very long paths, read limits, and
 * refusing to follow links or to build under folders others control. Helpers read back what
 * Windows stores. namesIn lists a folder, and rulesIn turns a security descriptor into a Rules
 * value with its allowed entries sorted, so two lists compare equal whatever their order. rulesOf
 * feeds rulesIn from a path and rulesOfText from descriptor-language text. Each case works in its
 * own Scratch folder, and checks that read access lists back skip or stop early under Wine.
 */
#include "internal/platform/filesystem.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/scratch_folder_test_util.h"
#include "internal/platform/system.h"
#include "internal/platform/win32/diagnostics.h"
#include "internal/platform/win32/files.h"
#include "internal/platform/win32/wide.h"
#include "internal/platform/win32/wine_test_util.h"

namespace nb::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder in the temporary folder, removed with everything in it at the end.
class Scratch : public testing::ScratchFolder {
public:
    Scratch() : ScratchFolder("nb-files-") {}
};

// Paths go through win32::extendedPath so the raw Windows calls here get the same path form as the
// code under test, which matters for names past MAX_PATH; the result is dereferenced unchecked, so
// it must succeed for every path given.
std::wstring wide(const fs::path& p) { return *win32::extendedPath(p); }

using win32::underWine;

// The names in a folder, as Windows lists them, in UTF-8.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> out;
    WIN32_FIND_DATAW found{};
    // Appending \* lists every entry; a missing or unreadable folder yields INVALID_HANDLE_VALUE
    // and an empty set, which then fails the caller's comparison.
    HANDLE h = FindFirstFileW((wide(folder) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::wstring name = found.cFileName;
        // Windows lists . and .. in a folder; dropping them lets a test compare against only the
        // names it made, e.g. {"b"} after a rename.
        if (name != L"." && name != L"..") out.insert(win32::toUtf8(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return out;
}

std::string contentOf(const fs::path& p) {
    auto data = readFile(p);
    // A failed read becomes its message in angle brackets, so an EXPECT_EQ on content shows the
    // error instead of needing its own ok() check.
    return data.ok() ? *data : "<" + data.error().message() + ">";
}

// Returns the machine's SID for a well-known group as text, the same form rulesIn produces; "?" on
// failure matches no real SID, so comparisons fail visibly.
std::string wellKnown(WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(type, nullptr, sid, &size)) return "?";
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid, &text);
    std::string out = win32::toUtf8(text);
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is released with LocalFree
    // once copied into out.
    LocalFree(text);
    return out;
}

// The SID comes from the process token, not the thread's, so inside WithoutAdministrators it still
// names the same user, which the restricted token keeps.
std::string currentUser() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // 512 bytes holds a TOKEN_USER and its SID; the needed size written to size is not consulted.
    std::vector<std::uint8_t> buffer(512);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::string out = win32::toUtf8(text);
    LocalFree(text);
    return out;
}

// Access rules, with the entries in a fixed order.
struct Rules {
    // Set when the DACL carries SE_DACL_PROTECTED, that is, it takes no inherited entries from the
    // folder above.
    bool isProtected = false;
    // Owner SID as text; empty when the descriptor names none, which for creationDescriptorText
    // means the creator's default owner applies.
    std::string owner;
    struct Entry {
        std::string sid;
        ACCESS_MASK mask;
        // The entry's AceFlags, e.g. OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE on folder entries
        // and 0 on file entries.
        BYTE flags;
        // The defaulted comparison orders by sid, then mask, then flags; sorting with it on both
        // sides makes vectors compare regardless of DACL order.
        auto operator<=>(const Entry&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Entry& e) {
            // std::dec at the end restores decimal output, so numbers printed after an entry do
            // not come out in hex.
            return out << e.sid << " mask 0x" << std::hex << e.mask << " flags 0x" << static_cast<int>(e.flags) << std::dec;
        }
    };
    std::vector<Entry> allowed;
    // Deny entries and any other non-allowed type are only counted, so a test can demand none with
    // others == 0.
    int others = 0;  // entries of any other kind
};

Rules rulesIn(PSECURITY_DESCRIPTOR sd) {
    Rules r;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    // With no DACL, dacl stays null and the loop below adds nothing, so a missing DACL and an
    // empty one both give no entries.
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    r.isProtected = control & SE_DACL_PROTECTED;
    wchar_t* text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
        r.owner = win32::toUtf8(text);
        LocalFree(text);
    }
    // GetAce hands back a pointer into the DACL itself, so nothing per entry is freed; only the
    // SID text is.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        GetAce(dacl, i, &raw);
        auto* header = static_cast<ACE_HEADER*>(raw);
        // Only the header type is checked before the cast below, since every ACE begins with an
        // ACE_HEADER.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ++r.others;
            continue;
        }
        // SidStart is where the SID stored inline after the mask begins, so its address is the SID
        // itself.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        ConvertSidToStringSidW(&ace->SidStart, &text);
        r.allowed.push_back({win32::toUtf8(text), ace->Mask, header->AceFlags});
        LocalFree(text);
    }
    // Sorting here means two descriptors with the same entries in different orders give equal
    // Rules.
    std::sort(r.allowed.begin(), r.allowed.end());
    return r;
}

// The rules of a file or folder as Windows reports them back.
Rules rulesOf(const fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = wide(p);
    // Only owner and DACL are requested, matching what Rules holds; sd is a single allocation that
    // the owner and DACL pointers lie within, freed once rulesIn has copied everything out.
    DWORD rc = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &sd);
    // EXPECT, not ASSERT, because ASSERT_* cannot be used in a function that returns a value; the
    // empty Rules returned then fails the caller's isProtected check.
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << p.string();
    if (rc != ERROR_SUCCESS) return {};
    Rules r = rulesIn(sd);
    LocalFree(sd);
    return r;
}

// The rules a descriptor in the security descriptor language stands for.
Rules rulesOfText(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Text that does not parse records a failure without leaving the test and yields an empty
    // Rules, so later checks fail rather than reading a null descriptor.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        ADD_FAILURE() << "not a valid descriptor: " << win32::toUtf8(sddl);
        return {};
    }
    Rules r = rulesIn(sd);
    LocalFree(sd);
    return r;
}

using Create = std::function<Status(const fs::path&, Access)>;

// One public way to create something at a path; folder tells the tests to expect both inherit
// flags on the entries.
struct Creator {
    const char* name;
    bool folder;
    Create create;
};

// The file writers all write "x"; createFoldersBelow gets p's parent as base and p's last name as
// the chain, so all six creators make exactly p.
const Creator kCreators[] = {
    {"writeFile", false, [](const fs::path& p, Access a) { return writeFile(p, "x", a); }},
    {"writeNewFile", false, [](const fs::path& p, Access a) { return writeNewFile(p, "x", a); }},
    {"appendFile", false, [](const fs::path& p, Access a) { return appendFile(p, "x", a); }},
    {"replaceFile", false, [](const fs::path& p, Access a) { return replaceFile(p, "x", a); }},
    {"createFolders", true, [](const fs::path& p, Access a) { return createFolders(p, a); }},
    {"createFoldersBelow", true,
     [](const fs::path& p, Access a) { return createFoldersBelow(p.parent_path(), p.filename(), a); }},
};

TEST(FilesWin32, NewFilesAndFoldersAreCreatedWithTheirRules) {
    // Checks only the descriptor text creationDescriptorText builds, converted back through
    // rulesOfText, so no file is made and nothing is skipped under Wine.
    const std::string system = wellKnown(WinLocalSystemSid);
    const std::string admins = wellKnown(WinBuiltinAdministratorsSid);
    const std::string user = "S-1-5-21-1-2-3-1001";
    const std::wstring userWide = L"S-1-5-21-1-2-3-1001";
    // Folder entries carry both inherit flags so that files and subfolders made inside receive
    // them; file entries carry 0.
    const BYTE down = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    using Entries = std::vector<Rules::Entry>;
    struct Case {
        const char* name;
        Access access;
        bool folder;
        bool asAdministrators;
        std::string owner;  // empty: the creator's default owner
        Entries allowed;
    };
    const Case cases[] = {
        {"administrators-only file, elevated", Access::administratorsOnly, false, true, admins,
         {{system, FILE_ALL_ACCESS, 0}, {admins, FILE_ALL_ACCESS, 0}}},
        {"administrators-only folder, elevated", Access::administratorsOnly, true, true, admins,
         {{system, FILE_ALL_ACCESS, down}, {admins, FILE_ALL_ACCESS, down}}},
        // Not elevated (a service account, a user's tool): Administrators cannot be named as
        // owner, and the creator keeps its access to what it made.
        {"administrators-only file, not elevated", Access::administratorsOnly, false, false, "",
         {{system, FILE_ALL_ACCESS, 0}, {admins, FILE_ALL_ACCESS, 0}, {user, FILE_ALL_ACCESS, 0}}},
        {"administrators-only folder, not elevated", Access::administratorsOnly, true, false, "",
         {{system, FILE_ALL_ACCESS, down}, {admins, FILE_ALL_ACCESS, down}, {user, FILE_ALL_ACCESS, down}}},
        {"current-user-only file", Access::currentUserOnly, false, true, user, {{user, FILE_ALL_ACCESS, 0}}},
        {"current-user-only folder", Access::currentUserOnly, true, false, user, {{user, FILE_ALL_ACCESS, down}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // asAdministrators is the elevated flag: elevated cases name Administrators as owner, the
        // others leave the owner empty and add an entry for the user passed in.
        Rules rules = rulesOfText(win32::creationDescriptorText(c.access, c.folder, c.asAdministrators, userWide));
        EXPECT_TRUE(rules.isProtected) << "the list must not take entries from the folder above";
        EXPECT_EQ(rules.owner, c.owner);
        Entries want = c.allowed;
        // Expectations are written in any order and sorted here to match rulesIn's sorted output.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rules.allowed, want);
        EXPECT_EQ(rules.others, 0);
    }
    // Access::inherited gives empty text, meaning no descriptor of its own and the folder above
    // decides.
    EXPECT_EQ(win32::creationDescriptorText(Access::inherited, true, true, userWide), L"");
}

// The agent under LocalService: what it creates for administrators only admits its service
// SID, not the account that every LocalService service shares, and the account as owner
// keeps no implicit right to rewrite the list.
TEST(FilesWin32, AServiceKeepsItsServiceSidNotItsAccount) {
    const std::string system = wellKnown(WinLocalSystemSid);
    const std::string admins = wellKnown(WinBuiltinAdministratorsSid);
    const std::wstring localService = L"S-1-5-19";
    // NT SERVICE\TrustedInstaller as Microsoft documents it, and the agent's, derived from its name.
    const std::wstring trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    // The agent's SID is derived from its service name and turned into wide text so it compares
    // directly with the group strings.
    const std::wstring agent = *win32::toWide(win32::sidText(*win32::serviceSid("NorbantisAgent")));
    const std::wstring allServices = L"S-1-5-80-0";
    struct Case {
        const char* name;
        std::vector<std::wstring> groups;
        std::wstring want;
    };
    // The cases expect creatorIdentity to pick the one S-1-5-80 SID of five numbers among the
    // groups, ignoring allServices, and to fall back to the account when there is none or more
    // than one distinct one; a repeated SID counts once.
    const Case cases[] = {
        {"the agent's service SID among the groups", {L"S-1-1-0", allServices, agent, L"S-1-5-11"}, agent},
        {"another service's", {allServices, trustedInstaller}, trustedInstaller},
        {"no service SID (a process started outside the service manager)", {L"S-1-1-0", allServices}, localService},
        {"two service SIDs (a shared process): none is the process's alone", {agent, trustedInstaller}, localService},
        {"the same service SID twice", {agent, agent}, agent},
        {"not a SID of five numbers", {L"S-1-5-80-1-2-3-4", L"S-1-5-80-1-2-3-4-5-6", L"S-1-5-80-1-2-x-4-5"}, localService},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win32::creatorIdentity(localService, c.groups), c.want);
    }

    const BYTE down = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const std::string agentText = win32::toUtf8(agent);
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const BYTE flags = folder ? down : 0;
        // A creator that is a service SID is passed as not elevated, so the owner stays the
        // creator's default.
        Rules rules = rulesOfText(win32::creationDescriptorText(Access::administratorsOnly, folder, false, agent));
        EXPECT_TRUE(rules.isProtected);
        EXPECT_EQ(rules.owner, "") << "the creator's default owner";
        using Entries = std::vector<Rules::Entry>;
        // Besides the not-elevated set, the READ_CONTROL entry on the owner-rights SID replaces
        // the owner's implicit rights with reading the descriptor alone.
        Entries want = {{system, FILE_ALL_ACCESS, flags},
                        {admins, FILE_ALL_ACCESS, flags},
                        {agentText, FILE_ALL_ACCESS, flags},
                        {wellKnown(WinCreatorOwnerRightsSid), READ_CONTROL, flags}};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rules.allowed, want);
        EXPECT_EQ(rules.others, 0);
    }
}

// Read back from the system: what each way of creating a file or folder leaves behind.
TEST(FilesWin32, EveryWayOfCreatingGivesTheRulesOfItsAccess) {
    NB_SKIP_UNDER_WINE_ACCESS_RULES();
    const std::string system = wellKnown(WinLocalSystemSid);
    const std::string admins = wellKnown(WinBuiltinAdministratorsSid);
    // Read from the real token, since here the files are actually created and their owner is
    // whoever runs the test.
    const std::string user = currentUser();
    struct Case {
        Access access;
        std::string owner;
        std::vector<std::string> sids;
    };
    // Administrators as owner matches the elevated cases of the text test, so this test expects to
    // run elevated.
    const Case cases[] = {
        {Access::administratorsOnly, admins, {system, admins}},
        {Access::currentUserOnly, user, {user}},
    };
    for (const auto& a : cases) {
        for (const auto& c : kCreators) {
            // createFoldersBelow refuses currentUserOnly, as
            // CreateFoldersBelowMakesTheMissingChain checks, so there is nothing to read back.
            if (a.access == Access::currentUserOnly && std::string(c.name) == "createFoldersBelow") continue;  // refused
            SCOPED_TRACE(std::string(c.name) + " access " + std::to_string(static_cast<int>(a.access)));
            // A fresh folder per creator and access, so "made" never exists before the call.
            Scratch dir;
            auto path = dir.root() / "made";
            auto st = c.create(path, a.access);
            ASSERT_TRUE(st.ok()) << st.error().message();
            BYTE flags = c.folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
            Rules rules = rulesOf(path);
            EXPECT_TRUE(rules.isProtected) << "the list must not take entries from the folder above";
            EXPECT_EQ(rules.owner, a.owner);
            std::vector<Rules::Entry> want;
            // Every expected entry of one case carries the same mask and flags; only the SIDs
            // differ.
            for (const auto& sid : a.sids) want.push_back({sid, FILE_ALL_ACCESS, flags});
            std::sort(want.begin(), want.end());
            EXPECT_EQ(rules.allowed, want);
            EXPECT_EQ(rules.others, 0);
        }
    }
}

// The calling thread acts without the Administrators group while it lives, as a service
// account or a user's tool does: the group stays in the token for deny entries only.
class WithoutAdministrators {
public:
    // The Administrators SID is made deny-only in a restricted copy of the process token;
    // DuplicateToken turns it into an impersonation token because SetThreadToken needs one, and a
    // null thread means the calling thread.
    WithoutAdministrators() {
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof admins;
        HANDLE process = nullptr, restricted = nullptr;
        SID_AND_ATTRIBUTES denyOnly{admins, 0};
        // Any failing step records a failure but the object stays usable; the later steps are
        // skipped by short-circuiting and the destructor still reverts.
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process) ||
            !CreateRestrictedToken(process, 0, 1, &denyOnly, 0, nullptr, 0, nullptr, &restricted) ||
            !DuplicateToken(restricted, SecurityImpersonation, &token_) || !SetThreadToken(nullptr, token_)) {
            ADD_FAILURE() << "cannot act without the Administrators group: " << win32::systemErrorText(GetLastError());
        }
        if (process != nullptr) CloseHandle(process);
        if (restricted != nullptr) CloseHandle(restricted);
    }
    // RevertToSelf drops the impersonation of the calling thread, so the object must end on the
    // thread that made it, as a scoped local does.
    ~WithoutAdministrators() {
        RevertToSelf();
        if (token_ != nullptr) CloseHandle(token_);
    }
    // Not copyable, so the token is closed and the thread reverted only once.
    WithoutAdministrators(const WithoutAdministrators&) = delete;
    WithoutAdministrators& operator=(const WithoutAdministrators&) = delete;

private:
    HANDLE token_ = nullptr;
};

TEST(FilesWin32, WithoutTheAdministratorsGroupAdministratorsOnlyKeepsTheCreatorIn) {
    Scratch dir;
    {
        // The scope ends the impersonation before the read-back below, which runs with the full
        // token.
        WithoutAdministrators standard;
        // Without elevation, a chain meant for administrators only must be refused before even its
        // first folder a is made.
        auto st = createFoldersBelow(dir.root(), pathFromUtf8("a/b"), Access::administratorsOnly);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(),
                  "create " + pathToUtf8(dir.root() / "a") + ": administrators-only folders need an elevated process");
        EXPECT_FALSE(inspectPath(dir.root() / "a").ok()) << "nothing is created";

        // The agent's log and a user's support report: made, and still open to their maker.
        ASSERT_TRUE(createFolders(dir.root() / "logs", Access::administratorsOnly).ok());
        ASSERT_TRUE(appendFile(dir.root() / "logs" / "agent.log", "one\n", Access::administratorsOnly).ok());
        ASSERT_TRUE(appendFile(dir.root() / "logs" / "agent.log", "two\n", Access::administratorsOnly).ok());
        EXPECT_EQ(contentOf(dir.root() / "logs" / "agent.log"), "one\ntwo\n");
    }
    // Wine reports no access lists, so only the behaviour above is checked there.
    if (underWine()) return;  // no access lists to read back
    const std::string user = currentUser();
    for (const auto& p : {dir.root() / "logs", dir.root() / "logs" / "agent.log"}) {
        SCOPED_TRACE(p.string());
        Rules rules = rulesOf(p);
        EXPECT_TRUE(rules.isProtected);
        std::set<std::string> sids;
        for (const auto& e : rules.allowed) sids.insert(e.sid);
        // Only SIDs are compared because the folder and the file differ in flags; the user appears
        // next to system and Administrators because the creator was not elevated.
        EXPECT_EQ(sids, (std::set<std::string>{wellKnown(WinLocalSystemSid), wellKnown(WinBuiltinAdministratorsSid), user}));
    }
}

TEST(FilesWin32, InheritedAccessTakesTheRulesOfTheFolderAbove) {
    NB_SKIP_UNDER_WINE_ACCESS_RULES();
    for (const auto& c : kCreators) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        // The parent is protected and admits system and Administrators, giving inheritable entries
        // to pass down.
        ASSERT_TRUE(createFolders(dir.root() / "admins", Access::administratorsOnly).ok());
        auto path = dir.root() / "admins" / "inside";
        ASSERT_TRUE(c.create(path, Access::inherited).ok());
        Rules rules = rulesOf(path);
        // An inherited list is not protected, and its entries come from the parent, so only the
        // SIDs are compared.
        EXPECT_FALSE(rules.isProtected);
        std::set<std::string> sids;
        for (const auto& e : rules.allowed) sids.insert(e.sid);
        EXPECT_EQ(sids, (std::set<std::string>{wellKnown(WinLocalSystemSid), wellKnown(WinBuiltinAdministratorsSid)}));
    }
}

TEST(FilesWin32, WritingAnExistingFileKeepsItsRules) {
    NB_SKIP_UNDER_WINE_ACCESS_RULES();
    Scratch dir;
    auto path = dir.root() / "store.json";
    // The first content is longer, so "second" below proves the rewrite truncated rather than
    // overwrote in place.
    ASSERT_TRUE(writeFile(path, "first, longer content", Access::currentUserOnly).ok());
    ASSERT_TRUE(writeFile(path, "second", Access::administratorsOnly).ok());
    EXPECT_EQ(contentOf(path), "second");
    // The owner stays the current user although administratorsOnly was asked for: an existing file
    // keeps its descriptor on a write.
    EXPECT_EQ(rulesOf(path).owner, currentUser());
    ASSERT_TRUE(appendFile(path, "+third", Access::administratorsOnly).ok());
    EXPECT_EQ(contentOf(path), "second+third");
    EXPECT_EQ(rulesOf(path).owner, currentUser());
}

TEST(FilesWin32, ReplaceFileSwapsTheContentAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        const char* old;  // null: no file before
        // Prefix and suffix of the temporary file's name; the empty default lets replaceFile
        // choose its own.
        TemporaryName temporary;
    };
    const Case cases[] = {
        {"over a file, its own temporary name", "old content that is longer", {}},
        {"over a file, a temporary name given", "old", {".norbantis-secrets-", ".tmp"}},
        {"where there was none", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        auto target = dir.root() / "agent-secrets.json";
        if (c.old != nullptr) {
            // The old file has inherited rules, so a protected list afterwards shows the
            // replacement brought its own.
            ASSERT_TRUE(writeFile(target, c.old, Access::inherited).ok());
        }
        auto st = replaceFile(target, "new", Access::administratorsOnly, c.temporary);
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(contentOf(target), "new");
        if (!underWine()) {
            EXPECT_TRUE(rulesOf(target).isProtected) << "the new file comes with its own rules";
        }
        // Only the target is left, so no temporary file survives a successful replace.
        EXPECT_EQ(namesIn(dir.root()), std::set<std::string>{"agent-secrets.json"});
    }
}

TEST(FilesWin32, ReplaceFileKeepsTheOldFileWhenItFails) {
    struct Case {
        const char* name;
        // held carries handles that must stay open during replaceFile; an ASSERT failing inside
        // prepare only returns from the lambda.
        std::function<void(const fs::path& target, std::vector<HANDLE>& held)> prepare;
        std::set<std::string> entries;
    };
    const Case cases[] = {
        {"the target is a folder",
         [](const fs::path& t, std::vector<HANDLE>&) { ASSERT_TRUE(createFolders(t / "inner", Access::inherited).ok()); },
         {"target"}},
        // A reader that holds the file without delete sharing: the move cannot take its name.
        {"the target is held open by a reader",
         [](const fs::path& t, std::vector<HANDLE>& held) {
             ASSERT_TRUE(writeFile(t, "old", Access::inherited).ok());
             HANDLE h = CreateFileW(wide(t).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(h, INVALID_HANDLE_VALUE);
             held.push_back(h);
         },
         {"target"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        auto target = dir.root() / "target";
        std::vector<HANDLE> held;
        c.prepare(target, held);
        auto st = replaceFile(target, "new", Access::administratorsOnly, {".x-", ".tmp"});
        // Handles are closed before any ASSERT below can leave the loop, so none stays open and
        // the Scratch folder can be removed.
        for (HANDLE h : held) CloseHandle(h);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(namesIn(dir.root()), c.entries) << "the temporary file is gone again";
        auto info = inspectPath(target);
        ASSERT_TRUE(info.ok());
        // Only a file target has content to compare; the folder case checks that it is still a
        // folder.
        if (!info->isDirectory) {
            EXPECT_EQ(contentOf(target), "old");
        }
    }
    Scratch dir;
    // The parent folder is missing, so creating the temporary file beside the target fails first.
    auto st = replaceFile(dir.root() / "missing" / "target", "new", Access::inherited);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 returns 0 only when the message starts with that text, a starts-with
    // check.
    EXPECT_EQ(st.error().message().rfind("create temporary file in " + pathToUtf8(dir.root() / "missing") + ": ", 0), 0u)
        << st.error().message();
}

TEST(FilesWin32, NonAsciiNamesReachWindowsAsTheirCharacters) {
    Scratch dir;
    const std::string folder = "Prüfstände \xE2\x82\xAC";       // "Prüfstände €"
    // The literal is split after \x9F because \x9Fe would be read as the single hex escape 9FE.
    const std::string file = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xA4.txt";  // "Grüße 🎤.txt", outside the BMP
    auto path = dir.root() / pathFromUtf8(folder) / pathFromUtf8(file);
    ASSERT_TRUE(createFolders(path.parent_path(), Access::inherited).ok());
    ASSERT_TRUE(writeFile(path, "Mess-Station", Access::inherited).ok());
    EXPECT_EQ(namesIn(dir.root()), std::set<std::string>{folder});
    EXPECT_EQ(namesIn(dir.root() / pathFromUtf8(folder)), std::set<std::string>{file});
    // On Windows wchar_t is 16 bits, so the character outside the BMP is stored as a surrogate
    // pair.
    std::wstring expected = L"Gr\u00FC\u00DFe \U0001F3A4.txt";
    EXPECT_EQ(path.filename().wstring(), expected);
    EXPECT_EQ(contentOf(path), "Mess-Station");
    // 12 is the byte length of "Mess-Station", proving the content went through unchanged.
    EXPECT_EQ(inspectPath(path)->size, 12u);
}

TEST(FilesWin32, PathsLongerThanMaxPathWork) {
    Scratch dir;
    fs::path deep = dir.root();
    // Eight folder names of 40 characters plus their separators add 328 characters, enough to pass
    // MAX_PATH whatever the root.
    for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    ASSERT_GT(deep.native().size(), static_cast<std::size_t>(MAX_PATH));
    ASSERT_TRUE(createFolders(deep, Access::inherited).ok());
    ASSERT_TRUE(replaceFile(deep / "state.json", "{}", Access::administratorsOnly).ok());
    EXPECT_EQ(contentOf(deep / "state.json"), "{}");
    // Removing the top folder of the chain takes every deep level with it.
    ASSERT_TRUE(removeTree(dir.root() / std::string(40, 'a')).ok());
    EXPECT_TRUE(inspectPath(dir.root() / std::string(40, 'a')).error().is(ErrorKind::NotFound));
}

TEST(FilesWin32, ReadsStopAtTheLimit) {
    Scratch dir;
    auto path = dir.root() / "data";
    ASSERT_TRUE(writeFile(path, std::string(100000, 'z'), Access::inherited).ok());
    struct Case {
        std::size_t limit;
        std::size_t want;
    } cases[] = {{0, 0}, {10, 10}, {65536, 65536}, {65537, 65537}, {100000, 100000}, {1 << 20, 100000}};
    for (const auto& c : cases) {
        auto data = readFileLimited(path, c.limit);
        ASSERT_TRUE(data.ok()) << data.error().message();
        EXPECT_EQ(data->size(), c.want) << "limit " << c.limit;
    }
    auto missing = readFile(dir.root() / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    // The message is expected to start with the operation and the UTF-8 path.
    EXPECT_EQ(missing.error().message().rfind("open " + pathToUtf8(dir.root() / "nope") + ": ", 0), 0u);
}

TEST(FilesWin32, InspectTellsFoldersFilesAndMissingPaths) {
    Scratch dir;
    ASSERT_TRUE(writeFile(dir.root() / "f", "abc", Access::inherited).ok());
    auto file = inspectPath(dir.root() / "f");
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(file->isDirectory);
    EXPECT_EQ(file->size, 3u);
    auto folder = inspectPath(dir.root());
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->isDirectory);
    // A missing file and a path under a missing folder, which Windows reports with different
    // errors, both count as NotFound.
    for (const auto& missing : {dir.root() / "nope", dir.root() / "nope" / "deeper"}) {
        auto info = inspectPath(missing);
        ASSERT_FALSE(info.ok());
        EXPECT_TRUE(info.error().is(ErrorKind::NotFound)) << info.error().message();
    }
    EXPECT_TRUE(removeFile(dir.root() / "f").ok());
    // A second removal reports NotFound rather than succeeding silently.
    EXPECT_TRUE(removeFile(dir.root() / "f").error().is(ErrorKind::NotFound));
    ASSERT_TRUE(writeFile(dir.root() / "g", "x", Access::inherited).ok());
    EXPECT_FALSE(createFolders(dir.root() / "g", Access::inherited).ok()) << "a file is in the way";
    EXPECT_FALSE(createFolders(dir.root() / "g" / "below", Access::inherited).ok());
}

TEST(FilesWin32, WriteNewFileRefusesWhatIsThere) {
    Scratch dir;
    ASSERT_TRUE(writeNewFile(dir.root() / "once", "x", Access::administratorsOnly).ok());
    // The second call must not touch the file, so its content stays "x".
    EXPECT_FALSE(writeNewFile(dir.root() / "once", "y", Access::administratorsOnly).ok());
    EXPECT_EQ(contentOf(dir.root() / "once"), "x");
    ASSERT_TRUE(createFolders(dir.root() / "folder", Access::inherited).ok());
    EXPECT_FALSE(writeNewFile(dir.root() / "folder", "y", Access::inherited).ok());
}

TEST(FilesWin32, RenameReplacesTheTarget) {
    Scratch dir;
    ASSERT_TRUE(writeFile(dir.root() / "a", "from a", Access::inherited).ok());
    ASSERT_TRUE(writeFile(dir.root() / "b", "old b", Access::inherited).ok());
    ASSERT_TRUE(renameFile(dir.root() / "a", dir.root() / "b").ok());
    EXPECT_EQ(namesIn(dir.root()), std::set<std::string>{"b"});
    EXPECT_EQ(contentOf(dir.root() / "b"), "from a");
    // After the rename the source is gone, so renaming it again is NotFound.
    EXPECT_TRUE(renameFile(dir.root() / "a", dir.root() / "c").error().is(ErrorKind::NotFound));
}

TEST(FilesWin32, CreateFoldersBelowMakesTheMissingChain) {
    Scratch dir;
    ASSERT_TRUE(createFoldersBelow(dir.root(), pathFromUtf8("x/y/z"), Access::administratorsOnly).ok());
    EXPECT_TRUE(inspectPath(dir.root() / "x" / "y" / "z")->isDirectory);
    ASSERT_TRUE(createFoldersBelow(dir.root(), pathFromUtf8("open/x"), Access::inherited).ok());
    EXPECT_TRUE(inspectPath(dir.root() / "open" / "x")->isDirectory);
    // Refused chains: empty, a parent step, an absolute path, a drive-relative path, a trailing
    // separator, a leading dot step and a name with a colon, which on NTFS names a stream.
    for (const char* relative : {"", "..", "a/../b", "/abs", "C:x", "a/", "./a", "a:stream"}) {
        SCOPED_TRACE(relative);
        EXPECT_FALSE(createFoldersBelow(dir.root(), pathFromUtf8(relative), Access::administratorsOnly).ok());
        EXPECT_FALSE(createFoldersBelow(dir.root(), pathFromUtf8(relative), Access::inherited).ok());
    }
    EXPECT_FALSE(createFoldersBelow(dir.root(), "mine", Access::currentUserOnly).ok());
    // Only the two chains made above remain, so none of the refused calls left a folder behind.
    EXPECT_EQ(namesIn(dir.root()), (std::set<std::string>{"open", "x"}));
}

TEST(FilesWin32, CreateFoldersBelowChecksAndTakesBackTheChain) {
    NB_SKIP_UNDER_WINE_ACCESS_RULES();
    Scratch dir;
    const std::string admins = wellKnown(WinBuiltinAdministratorsSid);
    // a exists beforehand with inherited rules, so the chain must take over an existing folder,
    // not only make new ones.
    ASSERT_TRUE(createFolders(dir.root() / "a", Access::inherited).ok());
    ASSERT_TRUE(createFoldersBelow(dir.root(), pathFromUtf8("a/b/c"), Access::administratorsOnly).ok());
    for (const auto& p : {dir.root() / "a", dir.root() / "a" / "b", dir.root() / "a" / "b" / "c"}) {
        SCOPED_TRACE(p.string());
        Rules rules = rulesOf(p);
        EXPECT_TRUE(rules.isProtected);
        EXPECT_EQ(rules.owner, admins);
        // Two entries each, system and Administrators, including the folder a that existed before.
        EXPECT_EQ(rules.allowed.size(), 2u);
    }
    // Running again over a chain already in that state is accepted.
    EXPECT_TRUE(createFoldersBelow(dir.root(), pathFromUtf8("a/b/c"), Access::administratorsOnly).ok());
}

// Changes the owner of a folder to the current user, as a folder a standard user made would be.
void ownByCurrentUser(const fs::path& p) {
    // The owner-only descriptor text is parsed only to obtain the user's SID in binary form.
    std::wstring sddl = L"O:" + *win32::toWide(currentUser());
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    std::wstring name = wide(p);
    // Only the owner is set; name.data() is passed because SetNamedSecurityInfoW takes a non-const
    // string.
    DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    // Freed before the ASSERT, which returns from this function on failure.
    LocalFree(sd);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
}

// A symbolic link, made the way a standard user may (unprivileged creation); false when no
// link is there afterwards, whatever CreateSymbolicLinkW answered.
bool makeLink(const fs::path& link, const fs::path& target, DWORD flags) {
    // The return value is ignored; the attribute check below decides whether a link exists.
    CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    DWORD attributes = GetFileAttributesW(wide(link).c_str());
    // A link appears as a reparse point; INVALID_FILE_ATTRIBUTES means nothing is at the path.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool linkFolder(const fs::path& link, const fs::path& target) {
    return makeLink(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

bool linkFile(const fs::path& link, const fs::path& target) { return makeLink(link, target, 0); }

constexpr const char* kNoLinks = "wine makes no symbolic links or junctions";

TEST(FilesWin32, CreateFoldersBelowRefusesWhatOthersControlAndChangesNothing) {
    struct Case {
        std::string name;
        std::function<bool(const fs::path&)> prepare;  // false: the system cannot make it
        std::string message;                           // after "folder BASE\"
    };
    const Case cases[] = {
        {"a link to a folder",
         [](const fs::path& b) {
             EXPECT_TRUE(createFolders(b / "elsewhere", Access::inherited).ok());
             return linkFolder(b / "a", b / "elsewhere");
         },
         "a is a link or junction (a reparse point)"},
        {"a dangling link", [](const fs::path& b) { return linkFolder(b / "a", b / "nowhere"); },
         "a is a link or junction (a reparse point)"},
        {"a file",
         [](const fs::path& b) { return writeFile(b / "a", "x", Access::inherited).ok(); }, "a is not a folder"},
        {"owned by a user",
         [](const fs::path& b) {
             EXPECT_TRUE(createFolders(b / "a", Access::inherited).ok());
             ownByCurrentUser(b / "a");
             return true;
         },
         "a is owned by " + currentUser() + ", not by the administrators or the system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        // A case the system cannot prepare fails except under Wine, which makes no links; the
        // owner case then still runs.
        if (!c.prepare(dir.root())) {
            if (!underWine()) ADD_FAILURE() << "cannot prepare the case: " << win32::systemErrorText(GetLastError());
            continue;  // wine makes no links
        }
        auto st = createFoldersBelow(dir.root(), pathFromUtf8("a/b/c"), Access::administratorsOnly);
        ASSERT_FALSE(st.ok());
        // Expected messages name the base with a backslash, then the case's own text.
        EXPECT_EQ(st.error().message(), "folder " + pathToUtf8(dir.root()) + "\\" + c.message);
        // The error carries an UntrustedFolder detail, which callers can look for with find.
        EXPECT_NE(st.error().find<UntrustedFolder>(), nullptr);
        EXPECT_FALSE(inspectPath(dir.root() / "a" / "b" / "c").ok());
        // Nothing was made through the link either.
        EXPECT_FALSE(inspectPath(dir.root() / "elsewhere" / "c").ok());
        auto a = inspectPath(dir.root() / "a");
        if (a.ok() && a->isDirectory && !underWine()) {
            // If a is a real folder, its list must still be unprotected: whatever
            // createFoldersBelow changed on it was undone.
            EXPECT_FALSE(rulesOf(dir.root() / "a").isProtected) << "access taken back";
        }
    }
}

TEST(FilesWin32, LinksAreNeitherWrittenThroughNorEmptied) {
    Scratch dir;
    ASSERT_TRUE(writeFile(dir.root() / "precious", "keep", Access::inherited).ok());
    ASSERT_TRUE(createFolders(dir.root() / "outside", Access::inherited).ok());
    ASSERT_TRUE(writeFile(dir.root() / "outside" / "kept", "keep", Access::inherited).ok());
    // The first link decides: under Wine the whole test is skipped, elsewhere failing to link is a
    // failure.
    if (!linkFile(dir.root() / "link", dir.root() / "precious")) {
        if (underWine()) GTEST_SKIP() << kNoLinks;
        FAIL() << "cannot make a link: " << win32::systemErrorText(GetLastError());
    }
    // A link to a path that does not exist, to check that writing through it would not create
    // target.
    ASSERT_TRUE(linkFile(dir.root() / "dangling", dir.root() / "target"));

    EXPECT_FALSE(writeNewFile(dir.root() / "link", "z", Access::administratorsOnly).ok());
    EXPECT_FALSE(writeNewFile(dir.root() / "dangling", "z", Access::administratorsOnly).ok());
    EXPECT_EQ(contentOf(dir.root() / "precious"), "keep");
    // Nothing was created at the dangling link's target.
    EXPECT_FALSE(inspectPath(dir.root() / "target").ok());

    // Removing a tree removes a link in it, not what the link leads to.
    ASSERT_TRUE(createFolders(dir.root() / "tree", Access::inherited).ok());
    ASSERT_TRUE(linkFolder(dir.root() / "tree" / "into-outside", dir.root() / "outside"));
    ASSERT_TRUE(linkFile(dir.root() / "tree" / "to-precious", dir.root() / "precious"));
    // The tree holds a folder link and a file link pointing outside it; afterwards both targets
    // still hold "keep".
    ASSERT_TRUE(removeTree(dir.root() / "tree").ok());
    EXPECT_FALSE(inspectPath(dir.root() / "tree").ok());
    EXPECT_EQ(contentOf(dir.root() / "outside" / "kept"), "keep");
    EXPECT_EQ(contentOf(dir.root() / "precious"), "keep");
    // Removing a tree that never existed succeeds.
    EXPECT_TRUE(removeTree(dir.root() / "never-there").ok());
}

}  // namespace
}  // namespace nb::platform
