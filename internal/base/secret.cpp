#include "internal/base/secret.h"

namespace nb {

void secureWipe(void* data, std::size_t size) {
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

void wipe(std::string& text) { secureWipe(text.data(), text.size()); }
void wipe(std::vector<std::uint8_t>& bytes) { secureWipe(bytes.data(), bytes.size()); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe(data_);
        data_ = std::move(other.data_);
        other.data_.clear();
    }
    return *this;
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        wipe(text_);
        text_ = other.text_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe(text_);
        text_ = std::move(other.text_);
        other.wipeMovedFrom();
    }
    return *this;
}

void SecretString::wipeMovedFrom() noexcept {
    // The capacity of a moved-from string is at least its inline buffer, so this allocates
    // nothing.
    text_.resize(text_.capacity());
    wipe(text_);
    text_.clear();
}

}  // namespace nb
