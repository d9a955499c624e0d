#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// The interactive desktop of the signed-in user: running programs, starting a program with
// its window, finding a program's main window and typing a keyboard shortcut into it. Where
// there is no desktop to act on, the window calls fail rather than pretend.
namespace nb::platform {

struct RunningProcess {
    long pid = 0;
    std::string imageName;                  // file name of the program, e.g. "Smaart.exe"
    std::filesystem::path executablePath;   // empty when the system does not tell
    // Who runs it: its Windows session, and its account in the form of ConsoleSession::user.
    // Empty when the system does not tell, for example for a process the caller may not open
    // (the host build has no sessions).
    std::optional<std::uint32_t> sessionId;
    std::string user;
};

// The session attached to the physical console and the account signed in to it.
struct ConsoleSession {
    // On Windows always set; the host build has no sessions and leaves it empty.
    std::optional<std::uint32_t> sessionId;
    // The account: on Windows its SID as text ("S-1-5-21-..."), on the host build the
    // numeric user id.
    std::string user;
};

struct DesktopWindow {
    std::string handle;  // opaque: the window handle on Windows
    long pid = 0;        // the process that owns the window
    std::string title;
};

// A keyboard shortcut: modifiers held while one key is pressed and released.
struct KeyChord {
    bool control = false;
    bool alt = false;
    bool shift = false;
    char key = 0;  // 'A'..'Z' or '0'..'9'

    // "Alt+L", "Ctrl+Shift+S": the form used in messages.
    std::string text() const;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Running processes whose image file name matches `pattern` (see fileNameMatches),
    // in ascending order of their process ids, with their sessions and accounts as
    // findTcpListeners tells them.
    virtual Result<std::vector<RunningProcess>> findProcesses(std::string_view pattern) = 0;

    // Starts a program in the user's session with its normal window and its own folder as
    // the current folder, and leaves it running. Returns its process id.
    virtual Result<long> startProgram(const std::filesystem::path& program) = 0;

    // The main window of a process: a visible top-level window that it owns and whose title
    // contains `titlePart` (letter case ignored). A NotFound error when it has none (yet).
    virtual Result<DesktopWindow> findMainWindow(long pid, std::string_view titlePart) = 0;

    // Brings the window to the foreground and types the shortcut into it. Success means
    // that the key presses were delivered to that window, not that the program acted on them.
    virtual Status sendShortcut(const DesktopWindow& window, const KeyChord& chord) = 0;

    // The processes that hold a listening TCP socket on `port`, on any local address, IPv4
    // and IPv6: whoever could take a connection to that port. A listener whose process the
    // system does not tell (one of another account that may not be inspected) is listed with
    // pid 0 and no program path. Every process of the machine counts: any of them could take
    // the connection. Each listener's process comes with its session and account where the
    // system tells them; the process is inspected so that its id cannot be reused unnoticed
    // in between.
    virtual Result<std::vector<RunningProcess>> findTcpListeners(std::uint16_t port) = 0;

    // The console's session and its signed-in user. The agent's service and the user's own
    // programs get the same answer. Fails when no session is attached to the console or
    // nobody is signed in to it.
    virtual Result<ConsoleSession> consoleSession() = 0;
};

Desktop& systemDesktop();

// The calling process's id.
long currentProcessId();

// File-name wildcard match as Windows does it for process and file names: '*' stands for
// any run of characters, '?' for one, and letter case is ignored (ASCII).
bool fileNameMatches(std::string_view pattern, std::string_view name);

}  // namespace nb::platform
