/*
 * Turns an updater failure text into one coded line: failureCode lowers the text and checks word
 * groups in a fixed order, and failureLine turns line breaks into blanks and cuts the text, but
 * codes the uncut original.
 */
#include "internal/windowsupdate/failure.h"

#include "internal/base/strings.h"

namespace nb::windowsupdate {

namespace {

constexpr std::size_t kMaxTextBytes = 300;

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
        if (text.find(w) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string failureCode(std::string_view text) {
    std::string lower = str::toLowerAscii(text);
    // Checked before the second group, so "start of signature check" gets 001, not 002.
    if (containsAny(lower, {"signature", "authenticode"})) return "NB-UPD-001";
    if (containsAny(lower, {"start", "health", "diagnostic"})) return "NB-UPD-002";
    return "NB-UPD-003";
}

std::string failureLine(std::string_view text) {
    std::string flat(text);
    for (char& c : flat) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return failureCode(text) + " " + str::cutBytes(flat, kMaxTextBytes);
}

}  // namespace nb::windowsupdate
