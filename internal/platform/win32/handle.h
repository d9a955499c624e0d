#pragma once

// The one owner of Windows handles: Owned<Kind> closes what it holds when it goes out of
// scope, with the close call that the kind's traits name. OwnedHandle is the owner of kernel
// handles (file, folder, pipe, process, thread, token, event); the others below are the
// handles that other parts of the API give out and take back with calls of their own.
//
// windows.h brings the Winsock 1 declarations of SOCKET and closesocket unless the file
// included winsock2.h before it; either serves.
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <type_traits>
#include <utility>

namespace nb::platform::win32 {

template <class Kind>
class Owned {
public:
    using Handle = typename Kind::Handle;

    Owned() = default;
    // Takes `h` over; a failed call's "no handle" value of the kind counts as none.
    explicit Owned(Handle h) : h_(Kind::isValid(h) ? h : Kind::none()) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& o) noexcept : h_(o.release()) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    ~Owned() { reset(); }

    Handle get() const { return h_; }
    // For the kinds that point to a structure (a certificate context, decoded data).
    Handle operator->() const
        requires std::is_class_v<std::remove_pointer_t<Handle>>
    {
        return h_;
    }
    explicit operator bool() const { return Kind::isValid(h_); }
    Handle release() { return std::exchange(h_, Kind::none()); }
    void reset() { close(); }
    // Closes the handle and tells whether Windows took the close: a write may fail only then.
    bool close() {
        if (!Kind::isValid(h_)) return true;
        return Kind::close(std::exchange(h_, Kind::none()));
    }
    // For the calls that hand out a handle through a pointer: closes what is held first.
    Handle* put() {
        reset();
        return &h_;
    }

private:
    Handle h_ = Kind::none();
};

namespace handles {

// Kinds whose "no handle" is a null pointer, each with the call that closes it.
template <class H, auto Close>
struct NullIsNone {
    using Handle = H;
    static Handle none() { return nullptr; }
    static bool isValid(Handle h) { return h != nullptr; }
    static bool close(Handle h) { return Close(h) != FALSE; }
};

// CreateFileW, FindFirstFileW and their kin fail with INVALID_HANDLE_VALUE, the others with
// null; both mean none (so GetCurrentProcess's pseudo handle is never owned).
template <auto Close>
struct InvalidIsNone {
    using Handle = HANDLE;
    static Handle none() { return nullptr; }
    static bool isValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(Handle h) { return Close(h) != FALSE; }
};

struct Socket {
    using Handle = SOCKET;
    static Handle none() { return INVALID_SOCKET; }
    static bool isValid(Handle h) { return h != INVALID_SOCKET; }
    static bool close(Handle h) { return closesocket(h) == 0; }
};

inline BOOL closeCertStore(HCERTSTORE h) { return CertCloseStore(h, 0); }
inline BOOL destroyKey(BCRYPT_KEY_HANDLE h) { return BCRYPT_SUCCESS(BCryptDestroyKey(h)); }
inline BOOL destroyHash(BCRYPT_HASH_HANDLE h) { return BCRYPT_SUCCESS(BCryptDestroyHash(h)); }
inline BOOL destroySecret(BCRYPT_SECRET_HANDLE h) { return BCRYPT_SUCCESS(BCryptDestroySecret(h)); }
inline BOOL closeKey(HKEY h) { return RegCloseKey(h) == ERROR_SUCCESS; }

using Kernel = InvalidIsNone<&CloseHandle>;
using FileSearch = InvalidIsNone<&FindClose>;
using Internet = NullIsNone<HINTERNET, &WinHttpCloseHandle>;
using ServiceManager = NullIsNone<SC_HANDLE, &CloseServiceHandle>;
using CertStore = NullIsNone<HCERTSTORE, &closeCertStore>;
using Certificate = NullIsNone<PCCERT_CONTEXT, &CertFreeCertificateContext>;
using CngKey = NullIsNone<BCRYPT_KEY_HANDLE, &destroyKey>;
using CngHash = NullIsNone<BCRYPT_HASH_HANDLE, &destroyHash>;
using CngSecret = NullIsNone<BCRYPT_SECRET_HANDLE, &destroySecret>;
using RegistryKey = NullIsNone<HKEY, &closeKey>;
using EventSource = NullIsNone<HANDLE, &DeregisterEventSource>;
using EventLog = NullIsNone<HANDLE, &CloseEventLog>;
// Memory that the API allocated for the caller with LocalAlloc (FormatMessageW,
// CryptDecodeObjectEx, ConvertSidToStringSidW, ...).
template <class T>
struct Local {
    using Handle = T*;
    static Handle none() { return nullptr; }
    static bool isValid(Handle h) { return h != nullptr; }
    static bool close(Handle h) { return LocalFree(const_cast<std::remove_const_t<T>*>(h)) == nullptr; }
};

}  // namespace handles

using OwnedHandle = Owned<handles::Kernel>;
using OwnedFileSearch = Owned<handles::FileSearch>;
using OwnedSocket = Owned<handles::Socket>;
using OwnedInternet = Owned<handles::Internet>;
using OwnedServiceHandle = Owned<handles::ServiceManager>;
using OwnedCertStore = Owned<handles::CertStore>;
using OwnedCertificate = Owned<handles::Certificate>;
using OwnedCngKey = Owned<handles::CngKey>;
using OwnedCngHash = Owned<handles::CngHash>;
using OwnedCngSecret = Owned<handles::CngSecret>;
using OwnedRegistryKey = Owned<handles::RegistryKey>;
using OwnedEventSource = Owned<handles::EventSource>;
using OwnedEventLog = Owned<handles::EventLog>;
template <class T>
using OwnedLocal = Owned<handles::Local<T>>;

}  // namespace nb::platform::win32
