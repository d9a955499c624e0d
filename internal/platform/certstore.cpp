#include "internal/platform/certstore.h"

namespace nb::platform::certstore {

bool isObjectIdentifier(std::string_view text) {
    std::size_t arcs = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        std::string_view arc = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (arc.empty() || arc.size() > 10) return false;
        for (char c : arc) {
            if (c < '0' || c > '9') return false;
        }
        if (arc.size() > 1 && arc[0] == '0') return false;
        if (arcs == 0 && (arc.size() != 1 || arc[0] > '2')) return false;
        ++arcs;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return arcs >= 2;
}

}  // namespace nb::platform::certstore
