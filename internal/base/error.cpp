/*
 * Builds error values and walks the cause chains that wrap() attaches, so a kind set deep inside
 * stays visible from the outermost error.
 */
#include "internal/base/error.h"

namespace nb {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view format, const Error& cause) {
    std::string text;
    // Only the first "%w" is replaced: "a %w b" with cause "x" gives "a x b"; without it, "load"
    // gives "load: x".
    auto pos = format.find("%w");
    if (pos == std::string_view::npos) {
        text.assign(format);
        text += ": ";
        text += cause.message();
    } else {
        text.assign(format.substr(0, pos));
        text += cause.message();
        text.append(format.substr(pos + 2));
    }
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

bool Error::is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->kind_ == kind) return true;
    }
    return false;
}

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error deadlineExceededError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

}  // namespace nb
