// The host build hands the text to clip.exe as UTF-8: the station simulator's clip.exe keeps
// exactly the bytes it receives.
#include "internal/platform/clipboard_input.h"

namespace nb::platform {

Result<std::string> clipExeInput(std::string_view text) { return std::string(text); }

}  // namespace nb::platform
