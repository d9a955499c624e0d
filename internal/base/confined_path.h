#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// The one rule for a path that arrives from outside the station (a server's answer): it may
// only name a folder or file below a folder the station chose, on the same local drive. The
// rule works on text, in either path syntax, so the Windows decision is tested on Linux too
// and the Linux one under wine.
namespace nb::confined {

enum class Style { Windows, Posix };

// The syntax of the build's own paths.
inline constexpr Style kNativeStyle =
    std::filesystem::path::preferred_separator == '\\' ? Style::Windows : Style::Posix;

// Checks that `candidate` is an absolute local path strictly below `root` (itself an
// absolute local path the station chose) and returns it with its separators made uniform
// (backslashes for Windows, one slash between components for POSIX) and no trailing one.
//
// Refused, with a message that says why (and repeats neither path, which is the server's
// text): empty text, control characters or invalid UTF-8; a relative path; "." or ".."
// components and empty ones inside the path. For Windows also: UNC paths and the device
// and Win32 namespaces (\\server\share, \\?\, \\.\, \??\, //server), a drive-relative
// path ("C:x") or a root-relative one ("\x"), another drive than the root's, a colon past the
// drive (alternate data streams), the characters < > " | ? *, components that end in a dot
// or a space (Windows strips those, so the name on disk would differ from the one checked),
// and DOS device names (CON, NUL, COM1, ...) with or without an extension. Windows paths
// compare without regard to ASCII letter case; POSIX paths compare exactly.
Result<std::string> belowRoot(std::string_view candidate, std::string_view root, Style style = kNativeStyle);

}  // namespace nb::confined
