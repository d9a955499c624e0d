#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// The archive into which the build packs the payload set, and from which the setup program
// reads it at run time. Layout (integers little-endian):
//   "NBPAYLD1"                 8 bytes
//   file count                 4 bytes
//   per file, in ascending byte order of the paths:
//     path length              4 bytes
//     path                     UTF-8, slash-separated, beginning with "payload/"
//     data length              8 bytes
//     data
// Nothing may follow the last file.
namespace nb::setup::archive {

inline constexpr std::string_view kMagic = "NBPAYLD1";

std::string pack(const std::map<std::string, std::string>& files);
Result<std::map<std::string, std::string>> unpack(std::span<const std::uint8_t> bytes);

}  // namespace nb::setup::archive
