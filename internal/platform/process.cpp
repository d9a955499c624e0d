// What every platform's process runner shares: it uses the interface only.
#include "internal/platform/process.h"

namespace nb::platform {

Result<ProcessOutcome> runProcess(ProcessRunner& runner, const ProcessSpec& spec, std::span<const std::uint8_t> input) {
    auto child = runner.start(spec);
    if (!child.ok()) return child.error();
    auto& c = **child;
    if (spec.input == ProcessSpec::Input::Pipe) {
        auto st = c.writeInput(input);
        auto closed = c.closeInput();
        if (st.ok() && !closed.ok()) st = closed;
        if (!st.ok()) {
            c.terminate();
            (void)c.wait();
            return st.error();
        }
    }
    auto code = c.wait();
    if (!code.ok()) return code.error();
    return ProcessOutcome{*code, c.output()};
}

}  // namespace nb::platform
