#pragma once

// What the OpenSSL-backed parts of the host layer and the host's certificate builder
// (tools/certs) share: owning pointers for OpenSSL's objects and the text of its newest error.
// Host build only; nothing that ships for Windows includes it.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/codec.h"
#include "internal/base/error.h"

namespace nb::platform::openssl {

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<&EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<&EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<&EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, FreeWith<&EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, FreeWith<&EVP_MAC_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<&X509_free>>;

// The reason of the newest OpenSSL error ("unknown reason" when there is none), with the
// thread's error queue emptied, so that a later failure does not report this one.
inline std::string takeReason() {
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "unknown reason";
}

// The key's public half as a DER SubjectPublicKeyInfo; empty when OpenSSL cannot write it.
inline codec::Bytes publicKeyInfo(EVP_PKEY* key) {
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return {};
    codec::Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// "<what>: <reason>", taking the reason off the queue.
inline Error failure(std::string_view what) { return Error(std::string(what) + ": " + takeReason()); }

}  // namespace nb::platform::openssl
