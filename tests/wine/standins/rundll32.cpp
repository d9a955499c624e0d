// rundll32.exe for a wine station, registered as the station's handler of https pages: the
// station's browser. "url.dll,FileProtocolHandler URL" opens a page: one line goes to
// browser.log in the harness folder, the account the browser runs as, a tab, "elevated" or
// "not-elevated" (its token), a tab and the URL. There the scenario sees who opened the page
// and plays the operator who completes the assignment on it. Nothing else of rundll32 is played.
#include <windows.h>

#include <string>

#include "internal/platform/arguments.h"
#include "internal/platform/console.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/win32/wide.h"
#include "tests/wine/standins/record.h"

namespace {

// DOMAIN\name of the token's user and whether the token is elevated; empty when unknown.
std::string tokenText() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    BYTE buffer[512];
    DWORD size = 0;
    TOKEN_ELEVATION elevation{};
    DWORD elevationSize = 0;
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
              GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &elevationSize);
    CloseHandle(token);
    if (!ok) return {};
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameSize, domain, &domainSize, &use)) {
        return {};
    }
    return nb::platform::win32::toUtf8(std::wstring(domain) + L"\\" + name) + "\t" +
           (elevation.TokenIsElevated != 0 ? "elevated" : "not-elevated");
}

}  // namespace

int main() {
    auto args = nb::platform::arguments();
    auto& console = nb::platform::systemConsole();
    auto record = nb::winestation::callRecord("rundll32.exe", args);
    if (!nb::winestation::appendRecord(record)) {
        console.err("rundll32 stand-in: the harness record could not be written");
        return 1;
    }
    if (args.size() != 2 || args[0] != "url.dll,FileProtocolHandler") {
        console.err("rundll32 stand-in: only url.dll,FileProtocolHandler URL is played here");
        return 1;
    }
    std::string token = tokenText();
    if (token.empty()) {
        console.err("rundll32 stand-in: the browser's account cannot be read");
        return 1;
    }
    auto logged = nb::platform::appendFile(nb::winestation::harnessFolder() / "browser.log", token + "\t" + args[1] + "\n",
                                           nb::platform::Access::inherited);
    if (!logged.ok()) {
        console.err("rundll32 stand-in: " + logged.error().message());
        return 1;
    }
    return 0;
}
