/*
 * Writes redacted Windows events and, when a write fails, notes it as a warning in the logger
 * while still returning the failure.
 */
#include "internal/logging/events.h"

namespace nb::logging {

EventWriter::EventWriter(platform::eventlog::EventLog& log, Logger* logger, std::shared_ptr<const Redactor> redactor)
    : log_(log), logger_(logger), redactor_(std::move(redactor)) {
    // The redactor comes from the argument, then the logger, then a fresh default, so redactor_ is
    // never null and write uses it unchecked.
    if (!redactor_ && logger_ != nullptr) redactor_ = logger_->sharedRedactor();
    if (!redactor_) redactor_ = std::make_shared<Redactor>();
}

Status EventWriter::information(std::uint32_t eventId, std::string_view text) {
    return write(platform::eventlog::Level::Information, eventId, text);
}

Status EventWriter::error(std::uint32_t eventId, std::string_view text) {
    return write(platform::eventlog::Level::Error, eventId, text);
}

Status EventWriter::write(platform::eventlog::Level level, std::uint32_t eventId, std::string_view text) {
    auto st = log_.write(level, eventId, redactor_->redact(text));
    // The warning's own result is dropped, so the event log's status is what the caller gets.
    if (!st.ok() && logger_ != nullptr) {
        json::Value fields = json::Value::object();
        fields["eventId"] = eventId;
        fields["error"] = st.error().message();
        (void)logger_->warn("Windows event could not be written", fields);
    }
    return st;
}

}  // namespace nb::logging
