#pragma once

#include <string>
#include <string_view>

namespace nb::platform {

// A message text of the system (what FormatMessage returns) as the one line a failure line
// or a log record holds: Windows ends each text with a line break and breaks a few longer
// ones over several lines. The trailing break goes; a break inside (a run of carriage returns
// and line feeds) becomes one space, so that the words on either side stay apart. Nothing
// else changes: the full stop and any spaces stay as Windows wrote them.
std::string systemMessageLine(std::string_view text);

}  // namespace nb::platform
