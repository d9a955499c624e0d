// Windows keeps the environment as UTF-16; entries are read afresh and handed out as UTF-8.
#include "internal/platform/environment.h"

#include <windows.h>

#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace {

class Win32Environment final : public Environment {
public:
    std::vector<std::string> entries() const override {
        std::vector<std::string> all;
        wchar_t* block = GetEnvironmentStringsW();
        if (block == nullptr) return all;
        for (const wchar_t* e = block; *e != L'\0';) {
            std::wstring_view entry(e);
            all.push_back(win32::toUtf8(entry));
            e += entry.size() + 1;
        }
        FreeEnvironmentStringsW(block);
        return all;
    }
};

}  // namespace

const Environment& systemEnvironment() {
    static const Win32Environment environment;
    return environment;
}

}  // namespace nb::platform
