#pragma once

#include <optional>
#include <string>

namespace nb::testsupport {

// Sets (or, with no value, removes) one variable of this process's environment and puts the
// previous state back when the object ends, also when a failed assertion ends the test early:
// a variable that was not set before is removed again, not left empty.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Changes the variable again for the rest of the object's life.
    void set(const std::optional<std::string>& value);

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace nb::testsupport
