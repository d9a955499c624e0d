#include "internal/base/confined_path.h"

#include <array>
#include <vector>

#include "internal/base/strings.h"

namespace nb::confined {

namespace {

struct Parsed {
    char drive = 0;  // upper case; Windows only
    std::vector<std::string_view> parts;
};

bool isSeparator(char c, Style style) { return c == '/' || (style == Style::Windows && c == '\\'); }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Names that Windows opens as a device in any folder, with or without an extension.
bool isDosDeviceName(std::string_view part) {
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto name : kPlain) {
        if (str::equalFoldAscii(base, name)) return true;
    }
    if (base.size() >= 4 && (str::equalFoldAscii(base.substr(0, 3), "COM") || str::equalFoldAscii(base.substr(0, 3), "LPT"))) {
        std::string_view digit = base.substr(3);
        // COM1 to COM9, and the superscript digits ¹ ² ³ that Windows takes for 1 to 3.
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

Result<Parsed> parse(std::string_view text, Style style) {
    if (text.empty()) return Error("it is empty");
    if (!str::validUtf8(text) || str::withoutControls(text) != text) {
        return Error("it holds control characters or invalid UTF-8");
    }
    Parsed p;
    std::string_view rest;
    if (style == Style::Windows) {
        if (text.size() >= 2 && isSeparator(text[0], style) && isSeparator(text[1], style)) {
            return Error("it is a network (UNC) or device path");
        }
        if (text.size() < 3 || !isAsciiLetter(text[0]) || text[1] != ':' || !isSeparator(text[2], style)) {
            return Error("it is not an absolute path on a local drive");
        }
        p.drive = upperAscii(text[0]);
        rest = text.substr(3);
    } else {
        if (text[0] != '/') return Error("it is not an absolute path");
        if (text.size() >= 2 && text[1] == '/') return Error("it begins with two slashes");
        rest = text.substr(1);
    }
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end], style)) ++end;
        std::string_view part = rest.substr(start, end - start);
        bool last = end >= rest.size() || end + 1 == rest.size();
        if (part.empty()) return Error("it holds an empty component");
        if (part == "." || part == "..") return Error("it holds a . or .. component");
        if (style == Style::Windows) {
            if (part.find(':') != std::string_view::npos) return Error("it holds a colon after the drive");
            if (part.find_first_of("<>\"|?*") != std::string_view::npos) {
                return Error("it holds a character that Windows does not allow in a name");
            }
            if (part.back() == '.' || part.back() == ' ') return Error("it holds a name that ends in a dot or a space");
            if (isDosDeviceName(part)) return Error("it names a device");
        }
        p.parts.push_back(part);
        if (last) break;
        start = end + 1;
    }
    return p;
}

bool sameName(std::string_view a, std::string_view b, Style style) {
    return style == Style::Windows ? str::equalFoldAscii(a, b) : a == b;
}

}  // namespace

Result<std::string> belowRoot(std::string_view candidate, std::string_view root, Style style) {
    auto base = parse(root, style);
    if (!base) return Error::wrap("the station's own folder is not usable: %w", base.error());
    auto path = parse(candidate, style);
    if (!path) return path.error();
    if (path->drive != base->drive) return Error("it is on another drive");
    bool below = path->parts.size() > base->parts.size();
    for (std::size_t i = 0; below && i < base->parts.size(); ++i) {
        below = sameName(path->parts[i], base->parts[i], style);
    }
    if (!below) return Error("it is not below the station's folder");
    std::string out;
    if (style == Style::Windows) {
        out.push_back(path->drive);
        out += ":";
    }
    for (auto part : path->parts) {
        out += style == Style::Windows ? '\\' : '/';
        out.append(part);
    }
    return out;
}

}  // namespace nb::confined
