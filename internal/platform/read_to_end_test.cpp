// Reading a file whole, checked against both builds' file layers and against a reader that
// does what files on a busy station do: grow or shrink after their size was read, answer in
// short pieces, fail half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "internal/platform/filesystem.h"
#include "internal/platform/read_to_end.h"
#include "internal/platform/scratch_folder_test_util.h"

namespace nb::platform {
namespace {

// Gives `content` in pieces of at most `piece` bytes and fails once `failAt` bytes are out.
struct FakeFile {
    // The full data to hand out. piece caps each answer, failAt is the offset from which reads
    // fail, and at is the count handed out so far.
    std::string content;
    std::size_t piece = std::numeric_limits<std::size_t>::max();
    std::size_t failAt = std::numeric_limits<std::size_t>::max();
    std::size_t at = 0;

    // Once every byte is out, n comes to 0 and signals the end. With failAt 0, the very first call
    // already fails.
    Result<std::size_t> operator()(char* into, std::size_t most) {
        if (at >= failAt) return Error("read failed");
        std::size_t n = std::min({most, piece, content.size() - at});
        std::copy_n(content.data() + at, n, into);
        at += n;
        return n;
    }
};

// Each byte depends on its index, and i / 251 shifts the letters every 251 bytes, so a lost,
// doubled or misplaced chunk changes the content.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Tracing "cut at the limit, size unknown": hint 0 gives a first buffer of max(1, 64 KiB) = 65536
// bytes, filled in 4096-byte pieces. Then used exceeds the hint, so the next size is min(131072,
// 65537) = 65537, and one more byte is read. "Limit of nothing" never enters the loop and returns
// empty.
TEST(ReadToEnd, ReadsWhatTheFileHoldsWhateverItsSizeSaidBefore) {
    constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        std::size_t size, hint, piece, limit;
    } cases[] = {
        {"size known", 300000, 300000, kNoLimit, kNoLimit},
        {"grew after its size was read", 300000, 1000, kNoLimit, kNoLimit},
        {"shrank after its size was read", 1000, 300000, kNoLimit, kNoLimit},
        {"size unknown (a pipe, /proc)", 200001, 0, kNoLimit, kNoLimit},
        {"answers one byte at a time", 5000, 5000, 1, kNoLimit},
        {"empty", 0, 0, kNoLimit, kNoLimit},
        {"cut at the limit", 300000, 300000, kNoLimit, 70000},
        {"cut at the limit, size unknown", 300000, 0, 4096, 65537},
        {"limit of nothing", 10, 10, kNoLimit, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFile file{pattern(c.size), c.piece};
        // std::ref keeps the reader a single object, so its position advances across calls even if
        // readToEnd copies what it is given.
        auto data = detail::readToEnd(c.hint, c.limit, std::ref(file));
        ASSERT_TRUE(data.ok()) << data.error().message();
        const std::string expected = file.content.substr(0, std::min(c.size, c.limit));
        ASSERT_EQ(data->size(), expected.size());
        // The index of the first differing byte equals the size only when none differ, and a
        // failure shows where the data went wrong.
        EXPECT_EQ(std::mismatch(data->begin(), data->end(), expected.begin()).first - data->begin(),
                  static_cast<std::ptrdiff_t>(expected.size()))
            << "first difference";
    }
}

TEST(ReadToEnd, AFailedReadFailsTheWholeRead) {
    // 0 fails on the first read; 100000 fails mid-file after many 4096-byte pieces. Either way the
    // bytes already read are not returned.
    for (std::size_t failAt : {std::size_t{0}, std::size_t{100000}}) {
        FakeFile file{pattern(300000), 4096, failAt};
        auto data = detail::readToEnd(300000, std::numeric_limits<std::size_t>::max(), std::ref(file));
        ASSERT_FALSE(data.ok());
        EXPECT_EQ(data.error().message(), "read failed");
    }
}

TEST(ReadFile, ReadsLargeFilesWholeAndStopsAtTheLimit) {
    testing::ScratchFolder dir("nb-read-");
    const auto path = dir.root() / "large.bin";
    // Several megabytes plus an odd 17 bytes, far past the 64 KiB first chunk, so growth and the
    // final short read both take place.
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(writeFile(path, content, Access::inherited).ok());

    auto whole = readFile(path);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->size(), content.size());
    EXPECT_TRUE(*whole == content);

    auto cut = readFileLimited(path, 100000);
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    EXPECT_TRUE(*cut == content.substr(0, 100000));

    EXPECT_FALSE(readFile(dir.root() / "missing.bin").ok());
}

}  // namespace
}  // namespace nb::platform
