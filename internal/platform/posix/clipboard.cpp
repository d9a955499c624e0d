// The host build hands the text to clip.exe as UTF-8: the station simulator's clip.exe keeps
// exactly the bytes it receives.
#include "internal/platform/clipboard.h"

#include "internal/base/codec.h"
#include "internal/base/strings.h"

namespace nb::platform {

namespace {

// A command's output as part of an error: trimmed and cut to 200 bytes.
std::string outputForError(const std::string& output) {
    return str::cutBytes(str::trimSpace(output), 200);
}

}  // namespace

Status copyToClipboard(ProcessRunner& runner, std::string_view text) {
    ProcessSpec spec;
    spec.program = "clip.exe";
    spec.input = ProcessSpec::Input::Pipe;
    spec.output = ProcessSpec::Output::Capture;
    spec.hiddenWindow = true;
    auto outcome = runProcess(runner, spec, codec::asBytes(text));
    if (!outcome.ok()) return Error::wrap("copy to clipboard: %w", outcome.error());
    if (outcome->exitCode != 0) {
        std::string message = str::format("copy to clipboard: clip.exe exited with code %d", outcome->exitCode);
        auto detail = outputForError(outcome->output);
        if (!detail.empty()) message += ": " + detail;
        return Error(message);
    }
    return {};
}

Status openInDefaultViewer(ProcessRunner& runner, const std::filesystem::path& file) {
    ProcessSpec spec;
    spec.program = "rundll32.exe";
    spec.args = {"url.dll,FileProtocolHandler", file.string()};
    spec.hiddenWindow = true;
    auto started = runner.startDetached(spec);
    if (!started.ok()) return Error::wrap("open in the default viewer: %w", started.error());
    return {};
}

}  // namespace nb::platform
