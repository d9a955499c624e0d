#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

// A file of an unpacked set: its data is a view into the set's content.
struct File {
    std::string_view data;
    Digest sha256{};
};

// The files are views into one block holding all their data, as the frame gives it: the
// programs are most of the set's size, and copying them out file by file would cost the
// setup about as much time again as decompressing them. Whoever keeps a view keeps `content`.
struct Set {
    std::shared_ptr<const std::string> content;
    std::map<std::string, File> files;
};

// Packs the files, computing each one's digest; `level` is the zstd level (1 to 19).
std::string pack(const std::map<std::string, std::string>& files, int level = 19);
// Unpacks an archive; damage, a digest that does not match its data included, is refused.
Result<Set> unpack(std::span<const std::uint8_t> bytes);

}  // namespace nb::setup::archive
