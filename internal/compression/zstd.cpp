#include "internal/compression/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace nb::compression {

namespace {

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

std::string zstdCompress(std::string_view data, int level) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, std::clamp(level, 1, kZstdMaxLevel));
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
    std::string out;
    out.resize_and_overwrite(ZSTD_compressBound(data.size()), [&](char* buf, std::size_t n) {
        std::size_t written = ZSTD_compress2(cctx.get(), buf, n, data.data(), data.size());
        // The bound always suffices, and the parameters above are all valid: an error here is
        // the allocator's, which the program could not go on from either.
        if (ZSTD_isError(written)) std::abort();
        return written;
    });
    return out;
}

Result<std::string> zstdDecompress(std::span<const std::uint8_t> frame, std::size_t size) {
    // Both sizes come from the frame's header and are checked before anything is allocated,
    // so a damaged header cannot ask for a huge buffer.
    if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != size) {
        return Error("zstd frame does not hold the expected " + std::to_string(size) + " bytes");
    }
    std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frameSize)) return Error(std::string("zstd frame is cut or damaged: ") + ZSTD_getErrorName(frameSize));
    if (frameSize != frame.size()) return Error("bytes follow the zstd frame");
    std::string out;
    std::size_t produced = 0;
    out.resize_and_overwrite(size, [&](char* buf, std::size_t n) {
        produced = ZSTD_decompress(buf, n, frame.data(), frame.size());
        return ZSTD_isError(produced) ? 0 : produced;
    });
    if (ZSTD_isError(produced)) return Error(std::string("zstd frame is damaged: ") + ZSTD_getErrorName(produced));
    if (produced != size) return Error("zstd frame holds " + std::to_string(produced) + " bytes, not " + std::to_string(size));
    return out;
}

}  // namespace nb::compression
