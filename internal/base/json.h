#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace nb::json {

// Objects keep their members in the order written, so encoders control member order.
using Value = nlohmann::ordered_json;

// Parses a text that holds exactly one JSON value with only white space around it.
Result<Value> parseExact(std::string_view text);

// Parses the first JSON value of a text; what follows it is not examined.
Result<Value> parseFirst(std::string_view text);

// The offset just past the first JSON value of `text` (after leading white space), or
// npos when there is no complete value. Lets a reader refuse trailing data itself.
std::size_t firstValueEnd(std::string_view text);

// True when `text` from `offset` on holds only JSON white space.
bool onlyWhiteSpaceFrom(std::string_view text, std::size_t offset);

// What a reader does with a member whose JSON type does not fit its field.
enum class OnMismatch {
    Fail,  // the whole decoding fails
    Skip,  // that field stays empty or 0, the other members are still taken
};

// Reads the members of one JSON object into fields under the system's decoding rules:
// - member names match exactly, otherwise without regard to letter case;
// - an absent member, or one set to null, leaves its field as it is (empty, 0, false);
// - a member of another JSON type is a type mismatch;
// - an integer field takes only numbers without fraction or exponent within signed 64 bits;
// - a top-level null reads as an empty object, any other non-object value is a mismatch.
class ObjectReader {
public:
    explicit ObjectReader(const Value& value, OnMismatch mode = OnMismatch::Fail);

    ObjectReader& text(std::string_view name, std::string& out);
    ObjectReader& integer(std::string_view name, std::int64_t& out);
    ObjectReader& boolean(std::string_view name, bool& out);
    ObjectReader& number(std::string_view name, double& out);
    ObjectReader& textList(std::string_view name, std::vector<std::string>& out);
    // Reads a nested object; absent or null leaves the caller's record untouched.
    ObjectReader& object(std::string_view name, const std::function<void(ObjectReader&)>& read);

    // The raw member (exact name first, else letter case ignored), or null. Claims the name.
    const Value* member(std::string_view name);

    // Fails on any member whose name no read call claimed (strict formats).
    ObjectReader& rejectUnknown();

    bool ok() const { return error_.empty(); }
    // The first failure, as an error value (or success).
    Status status() const;

private:
    bool fail(std::string message);
    const Value* find(std::string_view name) const;

    const Value* object_ = nullptr;
    OnMismatch mode_;
    std::vector<std::string> claimed_;
    std::string error_;
};

struct EncodeOptions {
    int indent = 0;           // 0: compact, no white space between tokens
    bool escapeHtml = true;   // "<", ">" and "&" as \u003c, \u003e, \u0026
};

// Encodes a value in the byte form the system's writers promise: members in insertion
// order, strings escaped with short escapes (\b \f \n \r \t \" \\), other control
// characters as \u00XX, U+2028 and U+2029 escaped, every byte of a broken UTF-8 sequence
// replaced by \ufffd, integers as written, and with indentation "\n" plus `indent` spaces
// per level and ": " after a member name (no final line break).
std::string encode(const Value& value, const EncodeOptions& options = {});

// One JSON string literal in that form, quotes included.
std::string encodeString(std::string_view text, bool escapeHtml = true);

}  // namespace nb::json
