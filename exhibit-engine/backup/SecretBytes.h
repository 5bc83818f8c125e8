#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace courtleaf {

// Key material (derived keys, class keys, file keys, a password): one buffer
// of fixed size, never copied and never reallocated, overwritten with zeros by
// a call the compiler may not remove when it is released, replaced or reset,
// also while an exception unwinds.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : size_(size), bytes_(size ? new std::uint8_t[size]() : nullptr) {}
    explicit SecretBytes(std::span<const std::uint8_t> from) : SecretBytes(from.size()) {
        if (size_) std::copy(from.begin(), from.end(), bytes_.get());
    }
    static SecretBytes fromText(std::string_view text) {
        return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    ~SecretBytes() { wipe(); }

    SecretBytes(SecretBytes&& other) noexcept
        : size_(std::exchange(other.size_, 0)), bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            size_ = std::exchange(other.size_, 0);
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }
    std::span<std::uint8_t> mutableSpan() { return {bytes_.get(), size_}; }

    // Zeros the bytes and releases the buffer.
    void wipe() {
        if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
        bytes_.reset();
        size_ = 0;
    }
    // Cuts the buffer to its first `n` bytes in place (the rest is zeroed).
    void shrink(std::size_t n) {
        if (n >= size_) return;
        OPENSSL_cleanse(bytes_.get() + n, size_ - n);
        size_ = n;
    }

private:
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace courtleaf
