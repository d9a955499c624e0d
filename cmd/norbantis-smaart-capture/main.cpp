#include <string>
#include <vector>

#include "cmd/norbantis-smaart-capture/capture.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return nb::capture::run(args, nb::platform::systemConsole());
}
