/*
 * Wraps nlohmann's ordered JSON for the system's needs: strict parsing with readable messages,
 * finding the end of the first value in a text, reading object members into typed fields, and an
 * encoder with a fixed byte form. ObjectReader keeps a pointer into the caller's Value, so that
 * Value must outlive the reader, and every read records its name in claimed_ for rejectUnknown to
 * compare later. The first failure is kept in error_, and once it is set each later read does
 * nothing. encode runs through appendValue, which recurses per nesting level and hands strings and
 * numbers to appendString and appendNumber.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/strings.h"

namespace nb::json {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result always starts with "invalid JSON: "; a what() with no "] " after its opening bracket
// is kept whole.
std::string cleanParseMessage(const std::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; the prefix helps nobody.
    if (!what.empty() && what[0] == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
    }
    return "invalid JSON: " + what;
}

}  // namespace

Result<Value> parseExact(std::string_view text) {
    try {
        // nlohmann's parse throws on any text that is not exactly one value with white space
        // around it, including empty input, trailing data and comments; the exception becomes an
        // error value.
        return Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return Error(cleanParseMessage(e));
    }
}

Result<Value> parseFirst(std::string_view text) {
    std::size_t end = firstValueEnd(text);
    if (end == std::string_view::npos) {
        // No complete value: let the parser name what is wrong.
        return parseExact(text);
    }
    // Parsing only the prefix leaves trailing bytes unread: "{\"a\":\"}\"} garbage" parses as the
    // object alone.
    return parseExact(text.substr(0, end));
}

// Scans without parsing, so it only finds where a value would end; whether the value is well
// formed is left to the parser.
std::size_t firstValueEnd(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    if (i == text.size()) return std::string_view::npos;
    char c = text[i];
    // A container ends where bracket depth returns to zero; "{" and "[" count alike and brackets
    // inside strings are skipped. In "  [1,[2]] x" the scan starts at 2 and the "]" at 8 brings
    // depth to zero, returning 9.
    if (c == '{' || c == '[') {
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
            char ch = text[i];
            if (inString) {
                if (ch == '\\') {
                    // A backslash skips the next character, so an escaped quote does not end the
                    // string.
                    ++i;
                } else if (ch == '"') {
                    inString = false;
                }
                continue;
            }
            if (ch == '"') {
                inString = true;
            } else if (ch == '{' || ch == '[') {
                ++depth;
            } else if (ch == '}' || ch == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return std::string_view::npos;
    }
    if (c == '"') {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // A literal or a number runs to the next delimiter.
    while (i < text.size() && !isJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != '{' && text[i] != '[' && text[i] != '"') {
        ++i;
    }
    // The first delimiter's offset, or the text's length, so a truncated "nul" counts as complete
    // here and the parser rejects it.
    return i;
}

bool onlyWhiteSpaceFrom(std::string_view text, std::size_t offset) {
    for (std::size_t i = offset; i < text.size(); ++i) {
        if (!isJsonSpace(text[i])) return false;
    }
    return true;
}

// Null leaves object_ null, which reads as an empty object; in Skip mode any other non-object does
// the same, so every read then finds nothing.
ObjectReader::ObjectReader(const Value& value, OnMismatch mode) : mode_(mode) {
    if (value.is_object()) {
        object_ = &value;
    } else if (!value.is_null()) {
        if (mode_ == OnMismatch::Fail) error_ = "json: expected an object, got " + std::string(value.type_name());
    }
}

// With no exact key, the whole object is scanned and the last member matching without letter case
// wins.
const Value* ObjectReader::find(std::string_view name) const {
    if (object_ == nullptr) return nullptr;
    auto exact = object_->find(std::string(name));
    if (exact != object_->end()) return &exact.value();
    const Value* folded = nullptr;
    for (auto it = object_->begin(); it != object_->end(); ++it) {
        if (str::equalFoldAscii(it.key(), name)) folded = &it.value();
    }
    return folded;
}

const Value* ObjectReader::member(std::string_view name) {
    // The name is claimed even when the member is absent or the reader has already failed, so
    // rejectUnknown still counts it as known.
    claimed_.emplace_back(name);
    return find(name);
}

bool ObjectReader::fail(std::string message) {
    // Only the first message is kept; in Skip mode nothing is recorded, so the field keeps its
    // value and reading goes on.
    if (mode_ == OnMismatch::Fail && error_.empty()) error_ = std::move(message);
    return false;
}

ObjectReader& ObjectReader::text(std::string_view name, std::string& out) {
    const Value* v = member(name);
    if (!ok() || v == nullptr || v->is_null()) return *this;
    if (!v->is_string()) {
        fail("json: member \"" + std::string(name) + "\" must be a string");
        return *this;
    }
    out = v->get<std::string>();
    return *this;
}

ObjectReader& ObjectReader::integer(std::string_view name, std::int64_t& out) {
    const Value* v = member(name);
    if (!ok() || v == nullptr || v->is_null()) return *this;
    // nlohmann counts unsigned numbers as integers too, so they are excluded here and
    // range-checked below; 1.0 or 1e2 is stored as a float and reaches the last branch.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // A value above the int64 maximum, such as 9223372036854775808, is refused instead of
        // being cast to a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail("json: member \"" + std::string(name) + "\" is out of range");
        } else {
            out = static_cast<std::int64_t>(u);
        }
    } else {
        fail("json: member \"" + std::string(name) + "\" must be an integer");
    }
    return *this;
}

ObjectReader& ObjectReader::boolean(std::string_view name, bool& out) {
    const Value* v = member(name);
    if (!ok() || v == nullptr || v->is_null()) return *this;
    if (!v->is_boolean()) {
        fail("json: member \"" + std::string(name) + "\" must be true or false");
        return *this;
    }
    out = v->get<bool>();
    return *this;
}

ObjectReader& ObjectReader::number(std::string_view name, double& out) {
    const Value* v = member(name);
    if (!ok() || v == nullptr || v->is_null()) return *this;
    if (!v->is_number()) {
        fail("json: member \"" + std::string(name) + "\" must be a number");
        return *this;
    }
    out = v->get<double>();
    return *this;
}

ObjectReader& ObjectReader::textList(std::string_view name, std::vector<std::string>& out) {
    const Value* v = member(name);
    if (!ok() || v == nullptr || v->is_null()) return *this;
    if (!v->is_array()) {
        fail("json: member \"" + std::string(name) + "\" must be an array of strings");
        return *this;
    }
    // Items are collected locally and moved into out only at the end, so a bad item leaves the
    // caller's list unchanged; a null item becomes an empty string.
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (item.is_null()) {
            items.emplace_back();
        } else if (item.is_string()) {
            items.push_back(item.get<std::string>());
        } else {
            fail("json: member \"" + std::string(name) + "\" must be an array of strings");
            return *this;
        }
    }
    out = std::move(items);
    return *this;
}

ObjectReader& ObjectReader::object(std::string_view name, const std::function<void(ObjectReader&)>& read) {
    const Value* v = member(name);
    if (!ok() || v == nullptr || v->is_null()) return *this;
    if (!v->is_object()) {
        fail("json: member \"" + std::string(name) + "\" must be an object");
        return *this;
    }
    // The inner reader shares the mode but has its own claimed list, so rejectUnknown on it checks
    // only the nested names; its failure goes up through fail.
    ObjectReader inner(*v, mode_);
    read(inner);
    if (!inner.ok()) fail(inner.error_);
    return *this;
}

ObjectReader& ObjectReader::rejectUnknown() {
    if (!ok() || object_ == nullptr) return *this;
    for (auto it = object_->begin(); it != object_->end(); ++it) {
        bool known = false;
        for (const auto& c : claimed_) {
            // Claimed names also match keys without letter case, as find does, so "DEVICEID" is
            // known after reading "deviceId".
            if (c == it.key() || str::equalFoldAscii(c, it.key())) {
                known = true;
                break;
            }
        }
        if (!known) {
            // Unknown members are refused whatever the mismatch mode.
            if (error_.empty()) error_ = "json: unknown field \"" + it.key() + "\"";
            return *this;
        }
    }
    return *this;
}

Status ObjectReader::status() const {
    if (ok()) return {};
    return Error(error_);
}

namespace {

void appendString(std::string& out, std::string_view s, bool escapeHtml) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // ASCII bytes are handled one at a time; a byte from 0x80 on starts a multi-byte sequence.
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t n = str::utf8Sequence(s.substr(i), &cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Other valid sequences are copied as their original bytes.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void appendNumber(std::string& out, const Value& v) {
    // Unsigned first, because nlohmann also counts unsigned numbers as integers; both print
    // exactly as stored.
    if (v.is_number_unsigned()) {
        out += std::to_string(v.get<std::uint64_t>());
        return;
    }
    if (v.is_number_integer()) {
        out += std::to_string(v.get<std::int64_t>());
        return;
    }
    double d = v.get<double>();
    // JSON has no NaN or infinity, so those print as null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result r;
    // to_chars without a precision gives the shortest text that reads back the same double; fixed
    // notation for zero and magnitudes from 1e-6 below 1e21 turns 94.0 into "94" and 0.1 into
    // "0.1".
    if (a == 0 || (a >= 1e-6 && a < 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    }
    out.append(buf, r.ptr);
}

void appendValue(std::string& out, const Value& v, const EncodeOptions& o, int depth) {
    // Each element or member goes on its own line indented level times indent spaces; with indent
    // 0 nothing is added, giving the compact form.
    auto newline = [&](int level) {
        if (o.indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level * o.indent), ' ');
    };
    switch (v.type()) {
        case Value::value_t::null: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::string: appendString(out, v.get_ref<const std::string&>(), o.escapeHtml); break;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: appendNumber(out, v); break;
        case Value::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendValue(out, item, o, depth + 1);
            }
            // The closing bracket returns to the container's own level: with indent 2, top-level
            // items sit at two spaces and the "]" at none.
            newline(depth);
            out += ']';
            break;
        }
        case Value::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendString(out, it.key(), o.escapeHtml);
                out += o.indent > 0 ? ": " : ":";
                appendValue(out, it.value(), o, depth + 1);
            }
            newline(depth);
            out += '}';
            break;
        }
        default: out += "null"; break;
    }
}

}  // namespace

std::string encode(const Value& value, const EncodeOptions& options) {
    std::string out;
    appendValue(out, value, options, 0);
    return out;
}

std::string encodeString(std::string_view text, bool escapeHtml) {
    std::string out;
    appendString(out, text, escapeHtml);
    return out;
}

}  // namespace nb::json
