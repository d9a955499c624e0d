#pragma once

#include <string>
#include <string_view>

// How the updater reports a failure: one line with a code that tells the update runner and
// support staff which kind of step failed.
namespace nb::windowsupdate {

// "NB-UPD-001" for a signature or Authenticode failure, "NB-UPD-002" for a failed start,
// health or diagnostic check, "NB-UPD-003" for anything else; judged by the words of the
// failure text, without regard to letter case.
std::string failureCode(std::string_view text);

// The code, a blank and the text with carriage returns and line feeds as blanks, the text
// cut to 300 bytes. The code is judged on the whole text.
std::string failureLine(std::string_view text);

}  // namespace nb::windowsupdate
