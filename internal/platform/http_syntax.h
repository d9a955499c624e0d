#pragma once

#include <string_view>

// What both HTTP clients check in a request before anything is sent.
namespace nb::platform::http {

// An HTTP token: a method or a header name.
bool isToken(std::string_view s);

// A header value that cannot end its line or the header block early.
bool isHeaderValue(std::string_view s);

}  // namespace nb::platform::http
