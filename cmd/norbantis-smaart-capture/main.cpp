#include "cmd/norbantis-smaart-capture/capture.h"
#include "internal/platform/arguments.h"

int main() { return nb::capture::run(nb::platform::arguments(), nb::platform::systemConsole()); }
