// rundll32.exe for a wine station: "url.dll,FileProtocolHandler URL" is the station's browser
// opening a page. The page goes to browser.log in the harness folder, where the scenario plays
// the operator who completes the assignment on it. Nothing else of rundll32 is played.
#include "internal/platform/arguments.h"
#include "internal/platform/console.h"
#include "internal/platform/filesystem.h"
#include "tests/wine/standins/record.h"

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
    auto logged = nb::platform::appendFile(nb::winestation::harnessFolder() / "browser.log", args[1] + "\n",
                                           nb::platform::Access::inherited);
    if (!logged.ok()) {
        console.err("rundll32 stand-in: " + logged.error().message());
        return 1;
    }
    return 0;
}
