#include "cmd/norbantis-setup/payload_archive.h"

#include <algorithm>
#include <vector>

#include "internal/base/codec.h"
#include "internal/compression/zstd.h"
#include "internal/platform/crypto.h"
#include "internal/platform/memory.h"

namespace nb::setup::archive {

namespace {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (bytes_.size() - pos_ < n) return false;
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool le(int n, std::uint64_t& v) {
        std::span<const std::uint8_t> s;
        if (!take(static_cast<std::size_t>(n), s)) return false;
        v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | s[static_cast<std::size_t>(i)];
        return true;
    }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// "payload/" followed by slash-separated names, none of them empty, "." or "..".
bool plainPath(std::string_view path) {
    if (!path.starts_with("payload/")) return false;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

Result<Set> unpack(std::span<const std::uint8_t> bytes) {
    Error broken("payload archive is damaged");
    Reader r(bytes);
    std::span<const std::uint8_t> magic;
    if (!r.take(kMagic.size(), magic) ||
        std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMagic) {
        return broken;
    }
    std::uint64_t count = 0;
    if (!r.le(4, count)) return broken;
    struct Entry {
        std::string path;
        std::uint64_t size = 0;
        Digest sha256{};
    };
    std::vector<Entry> index;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t nameLen = 0;
        std::span<const std::uint8_t> name, digest;
        Entry e;
        if (!r.le(4, nameLen) || !r.take(nameLen, name) || !r.le(8, e.size) || !r.take(32, digest)) return broken;
        if (e.size > kMaxUnpackedSize - total) return broken;
        total += e.size;
        e.path.assign(reinterpret_cast<const char*>(name.data()), name.size());
        std::copy(digest.begin(), digest.end(), e.sha256.begin());
        if (!plainPath(e.path) || (!index.empty() && !(index.back().path < e.path))) return broken;
        index.push_back(std::move(e));
    }
    std::uint64_t frameLen = 0;
    if (!r.le(8, frameLen) || frameLen != r.rest().size()) return broken;
    // The frame's header is checked before a buffer of the index's size is made, so a damaged
    // index cannot ask for a huge one.
    auto frame = r.rest();
    if (auto checked = compression::zstdCheckFrame(frame, static_cast<std::size_t>(total)); !checked.ok()) {
        return Error::wrap("payload archive is damaged: %w", checked.error());
    }
    std::string content;
    Status decoded;
    const auto size = static_cast<std::size_t>(total);
    content.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
        platform::prepareToFill({buffer, size});
        decoded = compression::zstdDecompressInto(frame, {buffer, size});
        return decoded.ok() ? size : 0;
    });
    if (!decoded.ok()) return Error::wrap("payload archive is damaged: %w", decoded.error());

    Set set{std::make_shared<const std::string>(std::move(content)), {}};
    std::size_t at = 0;
    for (auto& e : index) {
        std::string_view data(set.content->data() + at, static_cast<std::size_t>(e.size));
        at += data.size();
        if (platform::crypto::sha256(codec::asBytes(data)) != e.sha256) {
            return Error("payload archive is damaged: " + e.path + " does not match its SHA-256");
        }
        set.files.emplace_hint(set.files.end(), std::move(e.path), File{data, e.sha256});
    }
    return set;
}

}  // namespace nb::setup::archive
