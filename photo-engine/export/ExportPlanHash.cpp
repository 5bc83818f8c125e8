#include "photo-engine/export/ExportPlanHash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace snapwarden {

struct ExportHash::Context {
    EVP_MD_CTX* md = nullptr;
    bool finished = false;
};

ExportHash::ExportHash() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available from OpenSSL");
}

ExportHash::~ExportHash() { EVP_MD_CTX_free(context_->md); }

void ExportHash::update(const void* bytes, std::size_t count) {
    if (context_->finished) throw std::logic_error("ExportHash fed after its digest was taken");
    if (count > 0) EVP_DigestUpdate(context_->md, bytes, count);
}

std::string ExportHash::hexDigest() {
    if (context_->finished) throw std::logic_error("ExportHash digest taken twice");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest, &length);
    context_->finished = true;
    return hex(digest, length);
}

std::string ExportHash::hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string ExportHash::sha256(std::string_view bytes) {
    ExportHash hash;
    hash.update(bytes);
    return hash.hexDigest();
}

}  // namespace snapwarden
