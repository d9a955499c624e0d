#include "internal/platform/environment.h"

extern char** environ;

namespace nb::platform {

namespace {

// POSIX keeps the environment as bytes; the programs pass them on unchanged, so UTF-8 text
// stays UTF-8.
class PosixEnvironment final : public Environment {
public:
    std::vector<std::string> entries() const override {
        std::vector<std::string> all;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
        return all;
    }
};

}  // namespace

const Environment& systemEnvironment() {
    static const PosixEnvironment environment;
    return environment;
}

}  // namespace nb::platform
