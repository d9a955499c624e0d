#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/crypto.h"

// The archive into which the build packs the payload set, and from which the setup program
// reads it at run time. Layout (integers little-endian):
//   "NBPAYLD3"                 8 bytes
//   file count                 4 bytes
//   the index, per file in ascending byte order of the paths:
//     path length              4 bytes
//     path                     UTF-8, slash-separated, beginning with "payload/"
//     data length              8 bytes
//     SHA-256 of the data      32 bytes
//   frame length               8 bytes
//   one zstd frame holding the data of every file, one after another in index order
// Nothing may follow the frame. One frame for the whole set, not one per file: the programs
// share most of their code (runtime, SQLite, crypto), which only a window over all of them
// finds. The digests are computed when the archive is packed, at build time; the setup
// program checks each file against its digest when it unpacks the archive, and each
// extracted file again right before the file is run or handed over.
namespace nb::setup::archive {

inline constexpr std::string_view kMagic = "NBPAYLD3";

// The most that an archive may unpack to; an index that adds up to more is damaged.
inline constexpr std::uint64_t kMaxUnpackedSize = std::uint64_t{1} << 30;

using Digest = platform::crypto::Digest;

struct File {
    std::string data;
    Digest sha256{};
    bool operator==(const File&) const = default;
};

// Packs the files, computing each one's digest; `level` is the zstd level (1 to 19).
std::string pack(const std::map<std::string, std::string>& files, int level = 19);
// Unpacks an archive; damage, a digest that does not match its data included, is refused.
Result<std::map<std::string, File>> unpack(std::span<const std::uint8_t> bytes);

}  // namespace nb::setup::archive
