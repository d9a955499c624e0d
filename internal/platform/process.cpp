// What every platform's process runner shares: it uses the interface only.
#include "internal/platform/process.h"

#include "internal/platform/environment.h"

namespace nb::platform {

namespace {

// Compares the first five characters with "PATH=", uppercasing ASCII lower-case letters first.
// "Path=x" matches, while "PATHX=1" and a bare "PATH" do not.
bool isPathEntry(std::string_view entry) {
    constexpr std::string_view name = "PATH=";
    if (entry.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = entry[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != name[i]) return false;
    }
    return true;
}

// Adjusts each spec with prepare and then hands it to systemProcessRunner, so starting children
// differs only in folder and environment.
class SystemChildRunner final : public ProcessRunner {
public:
    Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
        auto child = prepare(spec);
        if (!child.ok()) return child.error();
        return systemProcessRunner().start(*child);
    }
    Status startDetached(const ProcessSpec& spec) override {
        auto child = prepare(spec);
        if (!child.ok()) return child.error();
        return systemProcessRunner().startDetached(*child);
    }

private:
    static Result<ProcessSpec> prepare(const ProcessSpec& spec) {
        auto places = systemChildPlaces();
        // When the system folder cannot be found, nothing is started and the error names the
        // program.
        if (!places.ok()) return Error::wrap("start " + spec.program + ": %w", places.error());
        // The caller's environment is read only when the spec brings none of its own; otherwise an
        // empty list is passed and never used.
        return asSystemChild(spec, *places, spec.environment ? std::vector<std::string>() : systemEnvironment().entries());
    }
};

}  // namespace

ProcessSpec asSystemChild(const ProcessSpec& spec, const SystemChildPlaces& places,
                          const std::vector<std::string>& callerEnvironment) {
    ProcessSpec out = spec;
    if (out.workingDirectory.empty()) out.workingDirectory = places.workingDirectory;
    const std::vector<std::string>& from = spec.environment ? *spec.environment : callerEnvironment;
    std::vector<std::string> environment;
    // One slot beyond the source in case PATH has to be appended at the end.
    environment.reserve(from.size() + 1);
    std::string name;
    // The first PATH entry, in any case, is replaced where it stands and keeps its own spelling.
    // Every later one is dropped. For example, {"Path=a", "X=1", "PATH=b"} becomes
    // {"Path=<searchPath>", "X=1"}.
    for (const auto& entry : from) {
        if (!isPathEntry(entry)) {
            environment.push_back(entry);
        } else if (name.empty()) {
            name = entry.substr(0, 4);
            environment.push_back(name + "=" + places.searchPath);
        }
    }
    // No PATH entry was found, so one is appended under the upper-case name.
    if (name.empty()) environment.push_back("PATH=" + places.searchPath);
    out.environment = std::move(environment);
    return out;
}

ProcessRunner& systemChildRunner() {
    // One shared runner; it holds no state of its own.
    static SystemChildRunner runner;
    return runner;
}

Result<ProcessOutcome> runProcess(ProcessRunner& runner, const ProcessSpec& spec, std::span<const std::uint8_t> input) {
    auto child = runner.start(spec);
    if (!child.ok()) return child.error();
    auto& c = **child;
    if (spec.input == ProcessSpec::Input::Pipe) {
        // The input is closed even after a failed write so the child sees the end of input. A
        // write error outranks a close error.
        auto st = c.writeInput(input);
        auto closed = c.closeInput();
        if (st.ok() && !closed.ok()) st = closed;
        if (!st.ok()) {
            // On a failed feed the child is ended and then waited for, so it does not keep running
            // unwatched.
            c.terminate();
            (void)c.wait();
            return st.error();
        }
    }
    auto code = c.wait();
    if (!code.ok()) return code.error();
    // output() is read only after wait() returned, the point at which the interface says it is
    // complete.
    return ProcessOutcome{*code, c.output()};
}

}  // namespace nb::platform
