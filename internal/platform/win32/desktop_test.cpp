/*
 * Tests the Windows desktop layer against real system objects: the test process itself, loopback
 * sockets it opens, a child program it starts and top-level windows it creates. Each test makes
 * its object, asks systemDesktop() for it by name pattern, port, pid or title, and checks the
 * reported pid, image name, path, session and account against what the process reads from its own
 * token and session. The Winsock fixture starts Winsock for each socket test and closes every
 * socket it handed out. Tests that start the child program poll with short sleeps, since the child
 * answers through files only after it has started.
 */
#include "internal/platform/desktop.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clipboard_input.h"
#include "internal/platform/station.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {
namespace {

namespace fs = std::filesystem;

// True when any entry carries the pid; used where only presence matters, not position or count.
bool holds(const std::vector<RunningProcess>& list, long pid) {
    return std::any_of(list.begin(), list.end(), [pid](const auto& p) { return p.pid == pid; });
}

TEST(DesktopWin32, FindsItsOwnProcessByImageName) {
    auto self = systemStation().programPath();
    ASSERT_TRUE(self.ok());
    // Exact name, upper case, '*', '?' and a lone '*' must each match the test's own process, so
    // matching ignores case and treats '*' and '?' as wildcards, while the reported image name
    // keeps its own case.
    for (const char* pattern : {"nb_platform_win32_test.exe", "NB_PLATFORM_WIN32_TEST.EXE", "nb_platform_*_test.exe",
                                "nb_platform_win32_tes?.exe", "*"}) {
        auto found = systemDesktop().findProcesses(pattern);
        ASSERT_TRUE(found.ok()) << found.error().message();
        auto it = std::find_if(found->begin(), found->end(), [](const auto& p) { return p.pid == currentProcessId(); });
        ASSERT_NE(it, found->end()) << pattern;
        EXPECT_EQ(it->imageName, "nb_platform_win32_test.exe");
        EXPECT_TRUE(fs::equivalent(it->executablePath, *self)) << it->executablePath;
        // Whatever the pattern, the list must come ordered by ascending pid.
        EXPECT_TRUE(std::is_sorted(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    }
    // None of these may match: without ".exe" the whole name must still match, not just a prefix,
    // and a leading '?' asks for one character more than the name has.
    for (const char* pattern : {"nb_platform_win32_test", "Smaart*.exe", "?nb_platform_win32_test.exe"}) {
        auto found = systemDesktop().findProcesses(pattern);
        ASSERT_TRUE(found.ok()) << found.error().message();
        EXPECT_FALSE(holds(*found, currentProcessId())) << pattern;
    }
}

// SetUp asks for Winsock 2.2; TearDown closes every socket bound() created before WSACleanup, so
// an assertion failing midway leaves no socket open.
class Winsock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
    void TearDown() override {
        for (SOCKET s : sockets_) closesocket(s);
        WSACleanup();
    }

    // A socket bound to the loopback address of `family` on a port the system picks.
    std::uint16_t bound(int family, SOCKET& s) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions
        // returning void; the socket is recorded either way so TearDown closes it.
        s = socket(family, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(s, INVALID_SOCKET);
        sockets_.push_back(s);
        sockaddr_storage address{};
        // The length passed to bind must be that of the family's own structure, not of
        // sockaddr_storage.
        int length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            // The port stays zero from the zeroed storage, so bind takes a free port chosen by the
            // system; localPort reads it back.
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), length), 0) << WSAGetLastError();
        return localPort(s);
    }

    // Reads back the port the system assigned; the family in the returned address picks which
    // structure's port field is read, and ntohs turns it from network order.
    static std::uint16_t localPort(SOCKET s) {
        sockaddr_storage address{};
        int length = sizeof address;
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }

    WSADATA wsa_{};
    std::vector<SOCKET> sockets_;
};

TEST_F(Winsock, ListenersOnThePortAreFoundForBothFamilies) {
    auto self = systemStation().programPath();
    ASSERT_TRUE(self.ok());
    // Each family gets its own socket and port, so exactly one listener is expected per search.
    for (int family : {AF_INET, AF_INET6}) {
        SOCKET s = INVALID_SOCKET;
        std::uint16_t port = bound(family, s);
        ASSERT_EQ(listen(s, 1), 0);
        auto found = systemDesktop().findTcpListeners(port);
        ASSERT_TRUE(found.ok()) << found.error().message();
        ASSERT_EQ(found->size(), 1u) << "family " << family;
        const auto& p = (*found)[0];
        // Wine 8's listener tables name no owner (wine 10's do): the listener is then reported
        // as one whose process the system does not tell.
        if (p.pid == 0) {
            EXPECT_TRUE(p.imageName.empty());
            EXPECT_TRUE(p.executablePath.empty());
            continue;
        }
        EXPECT_EQ(p.pid, currentProcessId());
        EXPECT_EQ(p.imageName, "nb_platform_win32_test.exe");
        EXPECT_TRUE(fs::equivalent(p.executablePath, *self));
    }
}

// The user of this process's token, as text.
std::string ownSid() {
    // Any failure along the way yields an empty string, which callers rule out before comparing.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::vector<std::uint8_t> buffer(512);
    DWORD size = 0;
    std::string out;
    // A single call into a fixed 512-byte buffer; if the user entry needed more, the call fails
    // and the result stays empty.
    if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            out = win32::toUtf8(text);
            // ConvertSidToStringSidW allocates the text with LocalAlloc, so LocalFree releases it.
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

// The session of this process, or nullopt when the lookup fails; the optional matches the type of
// the reported sessionId.
std::optional<std::uint32_t> ownSession() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
    return session;
}

TEST_F(Winsock, AListenerComesWithItsSessionAndAccount) {
    SOCKET s = INVALID_SOCKET;
    std::uint16_t port = bound(AF_INET, s);
    ASSERT_EQ(listen(s, 1), 0);
    auto found = systemDesktop().findTcpListeners(port);
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    const auto& p = (*found)[0];
    // With pid 0 the owner is unknown, so there is no session or account to compare.
    if (p.pid == 0) GTEST_SKIP() << "this wine's listener tables name no owner";
    // Without this, an empty SID from a failed lookup could match an empty user field.
    ASSERT_FALSE(ownSid().empty());
    EXPECT_EQ(p.user, ownSid());
    EXPECT_EQ(p.sessionId, ownSession());
}

// Another program holding a listener: the platform child, started here, is found with its
// own program path, session and account.
TEST(DesktopWin32, AnotherProgramsListenerIsToldWithItsProgramSessionAndAccount) {
    auto self = systemStation().programPath();
    ASSERT_TRUE(self.ok());
    const fs::path child = self->parent_path() / L"nb_win32_platform_child.exe";
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    // The file name carries this process's id, so two test processes running at once use different
    // files in the shared temp folder.
    const std::wstring portFile = std::wstring(temp, n) + L"nb-listener-port-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    // Deleted first so a file left by an earlier run cannot be read as this child's port.
    DeleteFileW(portFile.c_str());
    std::wstring commandLine = L"\"" + child.wstring() + L"\" listen \"" + portFile + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The child is told "listen" and the file path; it is expected to write its listening port
    // into that file.
    ASSERT_TRUE(CreateProcessW(child.wstring().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info))
        << win32::systemErrorText(GetLastError());
    // Only the process handle is needed later, to terminate and wait for the child.
    CloseHandle(info.hThread);
    std::string portText;
    // Up to 200 tries, sleeping 50 ms whenever the file is not there yet, about 10 seconds in all;
    // an empty read counts as not yet written.
    for (int i = 0; i < 200 && portText.empty(); ++i) {
        HANDLE f = CreateFileW(portFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            // At most 15 bytes are read, plenty for a port number of up to five digits.
            char buffer[16] = {};
            DWORD read = 0;
            ReadFile(f, buffer, sizeof buffer - 1, &read, nullptr);
            CloseHandle(f);
            portText.assign(buffer, read);
        } else {
            Sleep(50);
        }
    }
    DeleteFileW(portFile.c_str());
    ASSERT_FALSE(portText.empty()) << "the child did not listen";
    // The lookup runs while the child still listens; it is terminated only afterwards. std::stoul
    // throws if the file holds no number.
    auto found = systemDesktop().findTcpListeners(static_cast<std::uint16_t>(std::stoul(portText)));
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, 5000);
    CloseHandle(info.hProcess);
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    const auto& p = (*found)[0];
    if (p.pid == 0) GTEST_SKIP() << "this wine's listener tables name no owner";
    // dwProcessId is a DWORD and pid a long, hence the cast.
    EXPECT_EQ(p.pid, static_cast<long>(info.dwProcessId));
    EXPECT_TRUE(fs::equivalent(p.executablePath, child)) << p.executablePath;
    EXPECT_EQ(p.imageName, "nb_win32_platform_child.exe");
    EXPECT_EQ(p.user, ownSid());
    EXPECT_EQ(p.sessionId, ownSession());
}

// The test runs as the signed-in user of the desktop: the console's session and user are its own.
TEST(DesktopWin32, TheConsoleSessionIsTheSignedInUsers) {
    auto console = systemDesktop().consoleSession();
    ASSERT_TRUE(console.ok()) << console.error().message();
    // The console session id is wrapped in an optional to compare with the optional sessionId
    // field.
    EXPECT_EQ(console->sessionId, std::optional<std::uint32_t>(WTSGetActiveConsoleSessionId()));
    EXPECT_EQ(console->user, ownSid());
}

// A connected client's local port and a port that is bound but not listening must both give empty
// lists, so only sockets in the listening state count.
TEST_F(Winsock, OnlyListeningSocketsCount) {
    SOCKET server = INVALID_SOCKET;
    std::uint16_t serverPort = bound(AF_INET, server);
    ASSERT_EQ(listen(server, 1), 0);
    SOCKET client = INVALID_SOCKET;
    // The client is bound to loopback first so its local port is known and lies on the same
    // address as the server.
    bound(AF_INET, client);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << WSAGetLastError();
    SOCKET notListening = INVALID_SOCKET;
    std::uint16_t idlePort = bound(AF_INET, notListening);

    for (std::uint16_t port : {localPort(client), idlePort}) {
        auto found = systemDesktop().findTcpListeners(port);
        ASSERT_TRUE(found.ok()) << found.error().message();
        EXPECT_TRUE(found->empty()) << "port " << port;
    }
}

// A top-level window of the test itself, for as long as the object lives.
class TestWindow {
public:
    TestWindow(const wchar_t* title, bool visible) {
        WNDCLASSW cls{};
        cls.lpfnWndProc = DefWindowProcW;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"NorbantisDesktopTest";
        RegisterClassW(&cls);  // a second registration fails harmlessly
        // DefWindowProcW as procedure means the window does nothing but exist; the visible flag
        // decides WS_VISIBLE, which the search tests rely on.
        hwnd = CreateWindowExW(0, cls.lpszClassName, title, WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 0, 0, 200,
                               100, nullptr, nullptr, cls.hInstance, nullptr);
    }
    ~TestWindow() {
        if (hwnd != nullptr) DestroyWindow(hwnd);
    }
    // Stays null when creation fails; tests check it and the destructor then skips DestroyWindow.
    HWND hwnd = nullptr;
};

TEST(DesktopWin32, FindsAVisibleWindowByPartOfItsTitle) {
    TestWindow hidden(L"Norbantis Prüffenster versteckt", false);
    TestWindow shown(L"Norbantis Prüffenster", true);
    ASSERT_NE(shown.hwnd, nullptr) << "no window: wine needs a display driver (the null driver will do)";
    struct Case {
        long pid;
        const char* part;
        bool found;
    };
    // Title matching is by part and ignores case, including the non-ASCII letter; the hidden
    // window's own word is not found since only visible windows count, and the last case shows the
    // pid must match too.
    const Case cases[] = {
        {currentProcessId(), "Norbantis Prüffenster", true},
        {currentProcessId(), "NORBANTIS", true},
        {currentProcessId(), "prüffenster", true},
        {currentProcessId(), "versteckt", false},
        {currentProcessId(), "Smaart", false},
        {currentProcessId() + 1, "Norbantis", false},
    };
    for (const auto& c : cases) {
        auto window = systemDesktop().findMainWindow(c.pid, c.part);
        if (c.found) {
            ASSERT_TRUE(window.ok()) << c.part << ": " << window.error().message();
            EXPECT_EQ(window->pid, currentProcessId());
            EXPECT_EQ(window->title, "Norbantis Prüffenster");
        } else {
            ASSERT_FALSE(window.ok()) << c.part;
            // A miss must come as NotFound, not as some other failure.
            EXPECT_TRUE(window.error().is(ErrorKind::NotFound)) << window.error().message();
        }
    }
}

TEST(DesktopWin32, RefusesShortcutsItCannotDeliver) {
    TestWindow shown(L"Norbantis Prüffenster", true);
    ASSERT_NE(shown.hwnd, nullptr);
    auto window = systemDesktop().findMainWindow(currentProcessId(), "Prüffenster");
    ASSERT_TRUE(window.ok()) << window.error().message();
    // Three copies of a real window: one with another pid, one with a handle that is not a handle,
    // and one with the handle of a window destroyed below.
    DesktopWindow otherOwner = *window;
    otherOwner.pid = currentProcessId() + 4;
    DesktopWindow garbage = *window;
    garbage.handle = "not a handle";
    DesktopWindow gone = *window;
    {
        TestWindow brief(L"kurz", true);
        auto found = systemDesktop().findMainWindow(currentProcessId(), "kurz");
        ASSERT_TRUE(found.ok()) << found.error().message();
        gone.handle = found->handle;
    }
    struct Case {
        const char* name;
        DesktopWindow window;
        KeyChord chord;
        std::string message;
    };
    // Each expected message need only appear within the error text; a window under the wrong pid
    // is reported like a closed one, and '#' is refused as neither letter nor digit.
    const Case cases[] = {
        {"another process's window", otherOwner, {.alt = true, .key = 'L'}, "no longer exists"},
        {"a closed window", gone, {.alt = true, .key = 'L'}, "no longer exists"},
        {"not a handle", garbage, {.alt = true, .key = 'L'}, "invalid window handle"},
        {"no letter or digit", *window, {.alt = true, .key = '#'}, "not a letter or digit"},
    };
    for (const auto& c : cases) {
        auto st = systemDesktop().sendShortcut(c.window, c.chord);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.error().message().find(c.message), std::string::npos) << c.name << ": " << st.error().message();
    }
}

// The whole path the session helper takes: start the program, find its window, type Alt+L.
// The child copy lives in a folder with a space and an umlaut; it writes keys.txt into its
// current folder, which must be its own folder.
TEST(DesktopWin32, StartedProgramGetsAltLInItsWindow) {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    // A space and an umlaut in the folder check that startProgram quotes the path and handles
    // non-ASCII; removing it first keeps copy_file from failing on a leftover copy.
    fs::path folder = fs::path(std::wstring(temp, n)) / L"nb desktop Prüfung";
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto self = systemStation().programPath();
    ASSERT_TRUE(self.ok());
    fs::path program = folder / L"nb_win32_platform_child.exe";
    fs::copy_file(self->parent_path() / L"nb_win32_platform_child.exe", program);

    auto pid = systemDesktop().startProgram(program);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    // The handle is opened at once so the test can later wait on, read the exit code of and
    // terminate the child.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                 static_cast<DWORD>(*pid));
    ASSERT_NE(process, nullptr);

    auto running = systemDesktop().findProcesses("nb_win32_platform_child.exe");
    ASSERT_TRUE(running.ok());
    EXPECT_TRUE(holds(*running, *pid));

    // Starts as an error so the loop runs: up to 100 tries 100 ms apart, about 10 seconds, while
    // the child creates its window.
    Result<DesktopWindow> window = Error("not looked for yet");
    for (int attempt = 0; attempt < 100 && !window.ok(); ++attempt) {
        window = systemDesktop().findMainWindow(*pid, "testfenster");
        if (!window.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If the window was never found, its error becomes sent's error so the assertion below reports
    // why.
    Status sent = window.ok() ? systemDesktop().sendShortcut(*window, KeyChord{.alt = true, .key = 'L'})
                              : Status(window.error());
    // The child is expected to exit by itself after Alt+L; after 15 seconds it is killed and code
    // stays 1.
    DWORD waited = WaitForSingleObject(process, 15000);
    DWORD code = 1;
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
    } else {
        GetExitCodeProcess(process, &code);
    }
    CloseHandle(process);
    std::error_code ec;
    std::string keys;
    // If keys.txt is missing, keys stays empty and the last check fails with that.
    if (auto size = fs::file_size(folder / L"keys.txt", ec); !ec) {
        keys.resize(size);
        FILE* f = _wfopen((folder / L"keys.txt").c_str(), L"rb");
        if (f != nullptr) {
            keys.resize(fread(keys.data(), 1, keys.size(), f));
            fclose(f);
        }
    }
    // Cleanup with an error code so it cannot throw; all assertions come after, so a failure
    // leaves neither child nor folder behind.
    fs::remove_all(folder, ec);

    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(window->title, "Norbantis Testfenster");
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u) << "6: the window never saw Alt+L";
    EXPECT_EQ(keys, "Alt+L");
}

TEST(DesktopWin32, StartProgramRefusesWhatItCannotStart) {
    // A bare file name without folder and a path that does not exist must both be refused.
    for (const fs::path& program : {fs::path(L"nb_win32_platform_child.exe"), fs::path(L"C:\\no such\\program.exe")}) {
        auto pid = systemDesktop().startProgram(program);
        EXPECT_FALSE(pid.ok()) << program;
    }
}

// clip.exe keeps non-ASCII letters only when its input is UTF-16 with a byte-order mark.
TEST(ClipboardWin32, FeedsClipExeUtf16WithAByteOrderMark) {
    auto bytes = clipExeInput("Grüße\r\n€𝄞");
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    // The length 22 is passed because the literal holds zero bytes; the constructor taking only a
    // pointer would stop at the first of them.
    EXPECT_EQ(*bytes, std::string("\xff\xfe"
                                  "G\0r\0\xfc\0\xdf\0e\0\r\0\n\0\xac\x20\x34\xd8\x1e\xdd",
                                  22));
    // Empty input still yields the byte-order mark alone.
    EXPECT_EQ(*clipExeInput(""), "\xff\xfe");
    // A lone 0xFF byte is never valid UTF-8, so the conversion must fail.
    EXPECT_FALSE(clipExeInput("\xff").ok());
}

}  // namespace
}  // namespace nb::platform
