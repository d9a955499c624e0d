#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Environment variables. Windows names them without regard to letter case ("Path" and
// "PATH" are one variable), and the programs are written against that rule on every
// platform, so a lookup that works on a station works here too.
namespace nb::platform {

class Environment {
public:
    virtual ~Environment() = default;
    // Every variable as a "NAME=value" entry, in the platform's order: what a child process
    // is given when it inherits the environment. Text is UTF-8.
    virtual std::vector<std::string> entries() const = 0;
    // The value of the variable `name`, by the rule of findVariable.
    std::optional<std::string> get(std::string_view name) const;
};

// Looks a variable up in "NAME=value" entries. An entry whose name equals `name` exactly
// wins; otherwise the first entry, in the given order, whose name differs only in ASCII
// letter case. Only POSIX can hold names that differ only in case; taking the exact one
// first keeps what a POSIX program expects, and taking the first folded one keeps the
// answer fixed for a given environment. Entries without "=" or with an empty name are
// skipped.
std::optional<std::string> findVariable(std::span<const std::string> entries, std::string_view name);

// A fixed set of entries: the environment as a program found it at start, or a test's own.
class FixedEnvironment final : public Environment {
public:
    FixedEnvironment() = default;
    explicit FixedEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
    // One entry per variable, in name order.
    explicit FixedEnvironment(const std::map<std::string, std::string>& variables);
    std::vector<std::string> entries() const override { return entries_; }

private:
    std::vector<std::string> entries_;
};

// The running process's environment, read afresh at every call.
const Environment& systemEnvironment();

}  // namespace nb::platform
