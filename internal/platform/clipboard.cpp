#include "internal/platform/clipboard.h"

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/clipboard_input.h"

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
    auto input = clipExeInput(text);
    if (!input.ok()) return Error::wrap("copy to clipboard: %w", input.error());
    auto outcome = runProcess(runner, spec, codec::asBytes(*input));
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
    spec.args = {"url.dll,FileProtocolHandler", pathToUtf8(file)};
    spec.hiddenWindow = true;
    auto started = runner.startDetached(spec);
    if (!started.ok()) return Error::wrap("open in the default viewer: %w", started.error());
    return {};
}

}  // namespace nb::platform
