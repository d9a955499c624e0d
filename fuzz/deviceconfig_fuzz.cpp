// libFuzzer target for the device configuration the fleet server sends (and the agent
// caches): the decoder, and that whatever it accepts survives being written out and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/deviceapi/deviceconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto config = nb::deviceapi::parseDeviceConfig(body);
    if (!config.ok()) return 0;
    auto again = nb::deviceapi::parseDeviceConfig(nb::json::encode(nb::deviceapi::deviceConfigToJson(*config)));
    if (!again.ok() || !(*again == *config)) __builtin_trap();
    return 0;
}
