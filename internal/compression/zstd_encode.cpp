// The encoder lives apart from the decoder: the programs only decode, and a static link
// pulls in whole objects, so keeping the two apart keeps zstd's encoder out of them.
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/compression/zstd.h"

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

}  // namespace nb::compression
