#include "internal/compression/zstd.h"

#include <gtest/gtest.h>

#include "internal/base/codec.h"

namespace nb::compression {
namespace {

// Text that repeats, as programs do, with enough variety that a frame spans several blocks.
std::string sample(std::size_t size) {
    std::string out;
    std::uint32_t x = 0x9e3779b9;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += "record " + std::to_string(x % 1000) + ";";
    }
    out.resize(size);
    return out;
}

TEST(Zstd, RoundTripsAndShrinks) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
        std::string data = sample(size);
        std::string frame = zstdCompress(data, kZstdMaxLevel);
        if (size > 1000) {
            EXPECT_LT(frame.size(), data.size() / 3);
        }
        auto back = zstdDecompress(codec::asBytes(frame), data.size());
        ASSERT_TRUE(back.ok()) << size << ": " << back.error().message();
        EXPECT_EQ(*back, data);
    }
}

TEST(Zstd, SameInputSameFrame) {
    std::string data = sample(100000);
    EXPECT_EQ(zstdCompress(data, 3), zstdCompress(data, 3));
}

TEST(Zstd, RefusesWhatIsNotTheExpectedFrame) {
    const std::string data = sample(200000);
    const std::string frame = zstdCompress(data, 9);
    auto flipped = [&](std::size_t at) {
        std::string f = frame;
        f[at] = static_cast<char>(f[at] ^ 0x10);
        return f;
    };
    struct Case {
        const char* name;
        std::string frame;
        std::size_t size;
    };
    const Case cases[] = {
        {"empty", "", data.size()},
        {"cut in the header", frame.substr(0, 3), data.size()},
        {"cut in the middle", frame.substr(0, frame.size() / 2), data.size()},
        {"last byte missing", frame.substr(0, frame.size() - 1), data.size()},
        {"bytes after the frame", frame + "x", data.size()},
        {"two frames", frame + frame, data.size()},
        {"another size expected", frame, data.size() - 1},
        {"bit flipped in the magic", flipped(1), data.size()},
        {"bit flipped in the data", flipped(frame.size() / 2), data.size()},
        {"bit flipped in the checksum", flipped(frame.size() - 2), data.size()},
    };
    for (const auto& c : cases) {
        auto back = zstdDecompress(codec::asBytes(c.frame), c.size);
        EXPECT_FALSE(back.ok()) << c.name;
    }
}

}  // namespace
}  // namespace nb::compression
