#include "internal/platform/desktop_shell.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/station.h"

namespace nb::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kHandlerKey[] = L"Software\\Classes\\https\\shell\\open\\command";

// Makes the test child the machine's handler of https pages for the test's life and puts
// the previous handler back afterwards.
class HttpsHandler {
public:
    explicit HttpsHandler(const std::wstring& command) {
        wchar_t buffer[2048];
        DWORD size = sizeof buffer;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kHandlerKey, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) == ERROR_SUCCESS) {
            previous_ = std::wstring(buffer);
        }
        set_ = set(command);
    }
    ~HttpsHandler() {
        if (previous_) (void)set(*previous_);
    }
    bool ok() const { return set_; }

private:
    static bool set(const std::wstring& command) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHandlerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }
    std::optional<std::wstring> previous_;
    bool set_ = false;
};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wine's shell is the desktop process of its explorer: with wine 10 it runs with the user's
// plain token, and the page opens through it, in a browser without elevation; wine 8 gives
// every process the administrator's full token, its shell included, and then nothing opens.
// Either way the browser never gets an elevated token from this request.
TEST(DesktopShellWin32, OpensThePageUnelevatedThroughTheShellOrNotAtAll) {
    (void)GetDesktopWindow();  // wine starts its desktop shell on first need
    auto self = systemStation().programPath();
    ASSERT_TRUE(self.ok());
    fs::path child = self->parent_path() / L"nb_win32_platform_child.exe";
    fs::path log = self->parent_path() / L"browser.log";
    fs::remove(log);
    HttpsHandler handler(L"\"" + child.wstring() + L"\" browser \"%1\"");
    ASSERT_TRUE(handler.ok());

    const std::string url = "https://fleet.norbantis.example/activate?code=WXYZ-1234";
    auto opened = openUrlInDesktopShell(url);
    if (!opened.ok()) {
        EXPECT_EQ(opened.error().message(), "no desktop shell: the desktop shell runs elevated");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(fs::exists(log)) << readAll(log);
        return;
    }
    // The browser is started and left to itself, so its record may come a moment later.
    for (int i = 0; i < 200 && readAll(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readAll(log), "not-elevated\t" + url + "\n");
}

}  // namespace
}  // namespace nb::platform
