#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// One zstd frame per call: the frame records the content's size and a checksum of it, so a
// damaged or cut frame is told apart from a good one before its content is used.
namespace nb::compression {

// The highest level that keeps to zstd's normal memory limits (a decoder needs no more than
// an 8 MiB window).
inline constexpr int kZstdMaxLevel = 19;

// `data` as one frame at `level` (1 to kZstdMaxLevel). Deterministic: the same input and
// level give the same bytes with the same library version.
std::string zstdCompress(std::string_view data, int level);

// The content of `frame`, which must be exactly one frame whose content is `size` bytes long
// and matches its checksum; anything else (a cut or damaged frame, bytes after it, another
// size) is refused.
Result<std::string> zstdDecompress(std::span<const std::uint8_t> frame, std::size_t size);

// Whether `frame` is exactly one frame whose header names `size` bytes of content: cheap,
// for a caller that sizes a buffer before decompressing.
Status zstdCheckFrame(std::span<const std::uint8_t> frame, std::size_t size);

// The same as zstdDecompress into `out`, whose size is the content's expected size, for a caller that prepares
// the memory itself. On failure `out` holds no usable content.
Status zstdDecompressInto(std::span<const std::uint8_t> frame, std::span<char> out);

}  // namespace nb::compression
