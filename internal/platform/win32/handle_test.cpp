// The owner of Windows handles: each kind is closed exactly once, by its own call, and a
// failed call's "no handle" value is never closed.
#include "internal/platform/win32/handle.h"

#include <gtest/gtest.h>

#include <utility>

namespace nb::platform::win32 {
namespace {

// Whether `h` still names an open kernel object of this process.
bool isOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

HANDLE newEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST(OwnedHandle, ClosesWhatItHoldsOnceWhereverItWasMoved) {
    HANDLE raw = newEvent();
    ASSERT_NE(raw, nullptr);
    {
        OwnedHandle first(raw);
        OwnedHandle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        OwnedHandle third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(OwnedHandle, AssigningClosesTheHandleHeldBefore) {
    HANDLE before = newEvent();
    HANDLE after = newEvent();
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    OwnedHandle owner(before);
    owner = OwnedHandle(after);
    EXPECT_FALSE(isOpen(before));
    EXPECT_TRUE(isOpen(after));
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(isOpen(after));
    EXPECT_TRUE(owner.close()) << "closing nothing succeeds";
}

TEST(OwnedHandle, ReleaseHandsTheHandleOver) {
    HANDLE raw = newEvent();
    ASSERT_NE(raw, nullptr);
    {
        OwnedHandle owner(raw);
        EXPECT_EQ(owner.release(), raw);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(isOpen(raw));
    CloseHandle(raw);
}

TEST(OwnedHandle, AFailedCallsValueIsNoHandle) {
    // CreateFileW fails with INVALID_HANDLE_VALUE, which is also the current process's
    // pseudo handle: closing it would be wrong either way.
    OwnedHandle failed(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), nullptr);
    OwnedSocket noSocket(INVALID_SOCKET);
    EXPECT_FALSE(noSocket);
}

TEST(OwnedHandle, PutHandsOutTheSlotAfterClosingWhatWasThere) {
    HANDLE before = newEvent();
    ASSERT_NE(before, nullptr);
    OwnedHandle token(before);
    HANDLE* slot = token.put();
    // Checked before the next handle is made: Windows hands out a freed value again at once.
    EXPECT_FALSE(isOpen(before));
    EXPECT_EQ(*slot, nullptr);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, slot));
    EXPECT_TRUE(token);
    EXPECT_TRUE(isOpen(token.get()));
}

TEST(OwnedHandle, OtherKindsCloseWithTheirOwnCall) {
    // A certificate store of its own in memory: closed by CertCloseStore, which a kernel
    // close would not accept.
    HCERTSTORE raw = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(raw, nullptr);
    OwnedCertStore store(raw);
    EXPECT_TRUE(store.close());
    EXPECT_FALSE(store);

    OwnedCngHash hash;
    BCRYPT_ALG_HANDLE sha256 = nullptr;
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0)));
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptCreateHash(sha256, hash.put(), nullptr, 0, nullptr, 0, 0)));
    EXPECT_TRUE(hash.close());
    BCryptCloseAlgorithmProvider(sha256, 0);
}

}  // namespace
}  // namespace nb::platform::win32
