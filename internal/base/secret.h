#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nb {

// Overwrites memory with zeros in a way the optimiser may not remove.
void secureWipe(void* data, std::size_t size);
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

// Bytes that hold key material or credentials: wiped when dropped or reassigned.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : data_(size) {}
    explicit SecretBytes(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(data_); }

    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    std::span<std::uint8_t> span() { return data_; }
    std::span<const std::uint8_t> span() const { return data_; }
    void resize(std::size_t n) { data_.resize(n); }
    // Wipes the bytes and keeps the (zeroed) size, so callers can observe the wipe.
    void zero() { secureWipe(data_.data(), data_.size()); }
    std::vector<std::uint8_t>& raw() { return data_; }

private:
    std::vector<std::uint8_t> data_;
};

// A text credential that is wiped when dropped.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string text) : text_(std::move(text)) {}
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString& operator=(const SecretString& other);
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipeMovedFrom(); }
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { wipe(text_); }

    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }
    void clear() { wipe(text_); text_.clear(); }

private:
    // A short text lives inside the string object itself, and moving it copies the bytes and
    // leaves them there: the whole buffer the moved-from string still owns is zeroed.
    void wipeMovedFrom() noexcept;

    std::string text_;
};

}  // namespace nb
