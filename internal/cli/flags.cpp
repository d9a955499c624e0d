#include "internal/cli/flags.h"

#include "internal/base/strings.h"

namespace nb::cli {

bool parseBool(std::string_view text, bool& out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) {
            out = true;
            return true;
        }
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) {
            out = false;
            return true;
        }
    }
    return false;
}

void FlagSet::boolFlag(std::string name, bool* target, bool defaultValue, std::string usage) {
    Flag f;
    f.isBool = true;
    f.boolTarget = target;
    f.defaultValue = defaultValue ? "true" : "false";
    f.usage = std::move(usage);
    flags_[std::move(name)] = std::move(f);
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string defaultValue, std::string usage, bool secret) {
    Flag f;
    f.stringTarget = target;
    f.defaultValue = std::move(defaultValue);
    f.usage = std::move(usage);
    f.secret = secret;
    flags_[std::move(name)] = std::move(f);
}

bool FlagSet::wasSet(std::string_view name) const {
    auto it = flags_.find(name);
    return it != flags_.end() && it->second.set;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
    for (auto& [name, f] : flags_) {
        f.set = false;
        if (f.isBool) {
            *f.boolTarget = f.defaultValue == "true";
        } else {
            *f.stringTarget = f.defaultValue;
        }
    }
    ParseResult result;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        std::size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return {Outcome::Error, "bad flag syntax: " + s, {}};
        }
        ++i;
        bool hasValue = false;
        std::string value;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            if (name == "help" || name == "h") return {Outcome::Help, "", {}};
            return {Outcome::Error, "flag provided but not defined: -" + name, {}};
        }
        Flag& f = it->second;
        if (f.isBool) {
            bool b = true;
            if (hasValue && !parseBool(value, b)) {
                return {Outcome::Error, "invalid boolean value \"" + value + "\" for -" + name + ": parse error", {}};
            }
            *f.boolTarget = b;
        } else {
            if (!hasValue) {
                if (i >= args.size()) return {Outcome::Error, "flag needs an argument: -" + name, {}};
                value = args[i++];
            }
            *f.stringTarget = value;
        }
        f.set = true;
    }
    result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

std::vector<std::string> FlagSet::usageLines() const {
    std::vector<std::string> lines{"Usage of " + program_ + ":"};
    for (const auto& [name, f] : flags_) {
        std::string head = "  -" + name + (f.isBool ? "" : " string");
        std::string text = f.usage;
        if (f.isBool) {
            if (f.defaultValue == "true") text += " (default true)";
        } else if (!f.defaultValue.empty() && !f.secret) {
            text += " (default \"" + f.defaultValue + "\")";
        }
        // A short head shares its line with the text, as the flag package prints it.
        if (head.size() <= 4) {
            lines.push_back(head + "\t" + str::replaceAll(text, "\n", "\n    \t"));
        } else {
            lines.push_back(head);
            for (const auto& part : str::split(text, '\n')) lines.push_back("    \t" + part);
        }
    }
    return lines;
}

}  // namespace nb::cli
