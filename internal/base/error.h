#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace nb {

// What kind of failure an error is, so that callers anywhere along a wrapped chain can
// recognise it (a cancellation stays a cancellation however many steps wrapped it).
enum class ErrorKind {
    Generic,
    Canceled,          // the context was cancelled
    DeadlineExceeded,  // the context's deadline passed
    Remote,            // the server refused the request (carries a detail record)
    NotFound,          // a file, command or object does not exist
};

// An error value: a message, a kind and optionally the cause it wraps and a typed detail
// record (for example the fields of a server refusal). Cheap to copy.
class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);

    // Wraps a cause. `format` contains "%w" once, which is replaced by the cause's message;
    // without "%w" the cause's message is appended after ": ". The cause stays attached.
    static Error wrap(std::string_view format, const Error& cause);

    // An error that carries a typed detail record, found again with find<T>().
    template <class T>
    static Error withDetail(std::string message, ErrorKind kind, T detail) {
        Error e(std::move(message), kind);
        auto holder = std::make_shared<const T>(std::move(detail));
        e.detail_ = holder;
        e.detailType_ = &typeid(T);
        return e;
    }

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error it wraps has the kind.
    bool is(ErrorKind kind) const;

    // The first detail record of type T along the chain, or null.
    template <class T>
    const T* find() const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->detailType_ != nullptr && *e->detailType_ == typeid(T)) {
                return static_cast<const T*>(e->detail_.get());
            }
        }
        return nullptr;
    }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Generic;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const void> detail_;
    const std::type_info* detailType_ = nullptr;
};

// The two errors a context reports when it ends.
Error canceledError();
Error deadlineExceededError();

}  // namespace nb
