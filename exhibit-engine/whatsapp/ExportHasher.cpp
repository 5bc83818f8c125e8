/*
 * Computes SHA-256 digests as lower-case hexadecimal text, for a file read in chunks or for an
 * in-memory byte span or string. Each call builds its own Digest, feeds it the bytes and finalises
 * it once.
 */
#include "exhibit-engine/whatsapp/ExportHasher.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "exhibit-engine/sqlite/SafeFile.h"

namespace courtleaf::ExportHasher {

namespace {

// Owns one OpenSSL digest context set up for SHA-256; copying is deleted so that only one
// destructor ever frees the context. The constructor throws if the context cannot be made or
// started.
struct Digest {
    Digest() : context(EVP_MD_CTX_new()) {
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 could not start");
    }
    ~Digest() { EVP_MD_CTX_free(context); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* bytes, std::size_t count) { EVP_DigestUpdate(context, bytes, count); }

    // Finalises the context, so it is called once per Digest. Each byte becomes two digits, high
    // nibble first: 0xA5 gives "a5", so SHA-256's 32 bytes give 64 characters.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 0x0F]);
        }
        return out;
    }

    EVP_MD_CTX* context;
};

}  // namespace

std::string sha256File(const std::filesystem::path& file) {
    platform::UniqueFD fd = SafeFile::openForReading(file);
    Digest digest;
    std::vector<std::uint8_t> buffer(chunkSize);
    while (true) {
        // A read interrupted by a signal (EINTR) is retried. Any other error throws, so no digest
        // of part of the file is returned. A read of 0 bytes ends the loop at end of file.
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFileError::readFailed(errno);
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return digest.hex();
}

std::string sha256Data(std::span<const std::uint8_t> data) {
    Digest digest;
    digest.update(data.data(), data.size());
    return digest.hex();
}

std::string sha256Data(std::string_view data) {
    Digest digest;
    digest.update(data.data(), data.size());
    return digest.hex();
}

}  // namespace courtleaf::ExportHasher
