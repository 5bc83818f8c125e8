#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace snapwarden {

// SHA-256 as the export writes it: 64 lower-case hexadecimal digits. Used for
// the plan identifier and for the checksums of copied files.
class ExportHash {
public:
    ExportHash();
    ~ExportHash();
    ExportHash(const ExportHash&) = delete;
    ExportHash& operator=(const ExportHash&) = delete;

    void update(const void* bytes, std::size_t count);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the hash cannot be fed afterwards.
    std::string hexDigest();

    // Two lower-case hexadecimal digits per byte.
    static std::string hex(const unsigned char* bytes, std::size_t count);
    static std::string sha256(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace snapwarden
