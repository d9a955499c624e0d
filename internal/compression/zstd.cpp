#include "internal/compression/zstd.h"

#include <zstd.h>

namespace nb::compression {

Status zstdCheckFrame(std::span<const std::uint8_t> frame, std::size_t size) {
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != size) {
        return Error("zstd frame does not hold the expected " + std::to_string(size) + " bytes");
    }
    std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frameSize)) return Error(std::string("zstd frame is cut or damaged: ") + ZSTD_getErrorName(frameSize));
    if (frameSize != frame.size()) return Error("bytes follow the zstd frame");
    return {};
}

Status zstdDecompressInto(std::span<const std::uint8_t> frame, std::span<char> out) {
    const std::size_t size = out.size();
    NB_TRY(zstdCheckFrame(frame, size));
    std::size_t produced = ZSTD_decompress(out.data(), size, frame.data(), frame.size());
    if (ZSTD_isError(produced)) return Error(std::string("zstd frame is damaged: ") + ZSTD_getErrorName(produced));
    if (produced != size) return Error("zstd frame holds " + std::to_string(produced) + " bytes, not " + std::to_string(size));
    return {};
}

Result<std::string> zstdDecompress(std::span<const std::uint8_t> frame, std::size_t size) {
    // Both sizes come from the frame's header and are checked before anything is allocated,
    // so a damaged header cannot ask for a huge buffer.
    NB_TRY(zstdCheckFrame(frame, size));
    std::string out;
    Status decoded;
    out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
        decoded = zstdDecompressInto(frame, {buf, size});
        return decoded.ok() ? size : 0;
    });
    if (!decoded.ok()) return decoded.error();
    return out;
}

}  // namespace nb::compression
