#pragma once

// What the Windows event log reader is built from, open to the Windows layer's tests.
#include <cstdint>
#include <optional>
#include <span>

#include "internal/platform/eventlog.h"

namespace nb::platform::win32 {

// One EVENTLOGRECORD as ReadEventLogW returns it, `bytes` holding the record whole (its
// Length bytes). Nothing when the record does not hold together. The message is the
// record's inserted text (the source has no message file), several joined by line breaks.
std::optional<eventlog::Record> decodeEventRecord(std::span<const std::uint8_t> bytes);

}  // namespace nb::platform::win32
