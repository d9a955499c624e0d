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
//   "NBPAYLD2"                 8 bytes
//   file count                 4 bytes
//   per file, in ascending byte order of the paths:
//     path length              4 bytes
//     path                     UTF-8, slash-separated, beginning with "payload/"
//     data length              8 bytes
//     SHA-256 of the data      32 bytes
//     data
// Nothing may follow the last file. The digests are computed when the archive is packed,
// at build time; the setup program checks each extracted file against its digest right
// before the file is run or handed over.
namespace nb::setup::archive {

inline constexpr std::string_view kMagic = "NBPAYLD2";

using Digest = platform::crypto::Digest;

struct File {
    std::string data;
    Digest sha256{};
    bool operator==(const File&) const = default;
};

// Packs the files, computing each one's digest.
std::string pack(const std::map<std::string, std::string>& files);
// Unpacks an archive; damage, a digest that does not match its data included, is refused.
Result<std::map<std::string, File>> unpack(std::span<const std::uint8_t> bytes);

}  // namespace nb::setup::archive
