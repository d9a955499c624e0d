// Packing runs at build time only (tools/payloadgen); apart from the unpacking, so that the
// setup program does not carry zstd's encoder.
#include "cmd/norbantis-setup/payload_archive.h"

#include "internal/base/codec.h"
#include "internal/compression/zstd.h"
#include "internal/platform/crypto.h"

namespace nb::setup::archive {

namespace {

void putLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string pack(const std::map<std::string, std::string>& files, int level) {
    std::string out(kMagic);
    putLe(out, files.size(), 4);
    std::string content;
    for (const auto& [path, data] : files) {
        putLe(out, path.size(), 4);
        out += path;
        putLe(out, data.size(), 8);
        auto digest = platform::crypto::sha256(codec::asBytes(data));
        out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        content += data;
    }
    std::string frame = compression::zstdCompress(content, level);
    putLe(out, frame.size(), 8);
    out += frame;
    return out;
}

}  // namespace nb::setup::archive
