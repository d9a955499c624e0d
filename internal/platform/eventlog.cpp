#include "internal/platform/eventlog.h"

namespace nb::platform::eventlog {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Information: return "information";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
    }
    return "information";
}

}  // namespace nb::platform::eventlog
