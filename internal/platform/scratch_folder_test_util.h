#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/base/codec.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::platform::testing {

// A fresh folder in the temporary folder, made through the platform's own file layer (so it
// works in both builds' tests) and removed with everything in it at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        std::uint8_t random[6];
        EXPECT_TRUE(crypto::randomBytes(random).ok());
        root_ = tempDirectory() / pathFromUtf8(prefix + codec::hexEncode(random));
        EXPECT_TRUE(createFolders(root_, Access::inherited).ok());
    }
    ~ScratchFolder() { (void)removeTree(root_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace nb::platform::testing
