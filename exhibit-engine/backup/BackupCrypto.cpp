/*
 * Wraps OpenSSL's EVP cipher and PBKDF2 calls for backup decryption: single AES-ECB blocks, RFC
 * 3394 key unwrapping, streamed AES-CBC file decryption with recovery of the plain size, and
 * password-based key derivation. Each call builds its own CipherContext, which frees the OpenSSL
 * context when it leaves scope, so no cipher state lasts between calls. The cipher is chosen by
 * key length alone, so callers check the length first with isAESKeyLength or take the paramError
 * that a null cipher brings. Key copies and plain bytes sit in SecretBytes buffers or a cleansed
 * array, also when an exception unwinds.
 */
#include "exhibit-engine/backup/BackupCrypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "exhibit-engine/sqlite/SafeFile.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace courtleaf::BackupCrypto {

namespace {

using Status = BackupCryptoError;

// Maps a key length in bytes to the AES-ECB cipher of that size, so 24 gives AES-192; any other
// length yields null, which the callers turn into an error.
const EVP_CIPHER* ecbCipher(std::size_t keyLength) {
    switch (keyLength) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
    }
}

// Same mapping for CBC mode, used in this file only by decryptFile, after the key length has
// already been checked.
const EVP_CIPHER* cbcCipher(std::size_t keyLength) {
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Owns one EVP_CIPHER_CTX for a single scope. EVP_CIPHER_CTX_new can return null, so every user
// tests ctx before initialising it; copying is deleted so the context is freed exactly once.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

// Gives the last path component as UTF-8 text for error messages; when the path ends in a
// separator the filename is empty and the directory's name is used, so "a/b/" yields "b".
std::string nameOf(const std::filesystem::path& path) {
    std::filesystem::path last = path.filename();
    if (last.empty()) last = path.parent_path().filename();
    return platform::text::repairUTF8(last.native());
}

}  // namespace

const std::array<std::uint8_t, 8>& defaultIV() {
    static const std::array<std::uint8_t, 8> iv = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
    return iv;
}

bool isAESKeyLength(std::size_t length) { return length == 16 || length == 24 || length == 32; }

std::array<std::uint8_t, 16> aesBlock(std::span<const std::uint8_t> block, std::span<const std::uint8_t> key,
                                      bool decrypt) {
    std::array<std::uint8_t, 16> out{};
    if (block.size() != blockSize) throw Status::invalidInputLength(static_cast<std::int64_t>(block.size()));
    const EVP_CIPHER* cipher = ecbCipher(key.size());
    CipherContext c;
    // Padding is switched off so that Final adds or strips nothing and one block in gives one
    // block out; a 17-byte key leaves cipher null and lands here as paramError.
    if (!cipher || !c.ctx ||
        EVP_CipherInit_ex(c.ctx, cipher, nullptr, key.data(), nullptr, decrypt ? 0 : 1) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
        throw Status::commonCrypto(Status::paramError);
    int produced = 0, tail = 0;
    if (EVP_CipherUpdate(c.ctx, out.data(), &produced, block.data(), static_cast<int>(blockSize)) != 1 ||
        EVP_CipherFinal_ex(c.ctx, out.data() + produced, &tail) != 1)
        throw Status::commonCrypto(Status::decodeError);
    // With padding off, Update yields all 16 bytes and Final none; any other split is reported as
    // status 0.
    if (produced + tail != static_cast<int>(blockSize)) throw Status::commonCrypto(0);
    return out;
}

SecretBytes unwrapKey(std::span<const std::uint8_t> wrapped, std::span<const std::uint8_t> kek) {
    // Checking the KEK length here means ecbCipher below never returns null.
    if (!isAESKeyLength(kek.size())) throw Status::invalidKeyLength(static_cast<std::int64_t>(kek.size()));
    // At least 24 bytes: the 8-byte check value plus two or more 8-byte key blocks.
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0)
        throw Status::invalidInputLength(static_cast<std::int64_t>(wrapped.size()));

    // n counts the 8-byte key blocks: 40 wrapped bytes give n = 4 and a 32-byte key.
    const std::size_t n = wrapped.size() / 8 - 1;
    // A and R live in wiped buffers: R becomes the key.
    SecretBytes a(8);
    std::memcpy(a.data(), wrapped.data(), 8);
    SecretBytes r(n * 8);
    std::memcpy(r.data(), wrapped.data() + 8, n * 8);
    SecretBytes b(16);

    // One context for all 6n blocks: the same KEK decrypts every one.
    const EVP_CIPHER* cipher = ecbCipher(kek.size());
    CipherContext c;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, cipher, nullptr, kek.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
        throw Status::commonCrypto(Status::paramError);

    // Runs the six rounds backwards, j from 5 to 0 and i from n to 1, undoing the wrap step by
    // step; with n = 4 the step index t takes 24, 23 and so on down to 1.
    for (int j = 5; j >= 0; --j) {
        for (std::size_t i = n; i >= 1; --i) {
            const std::uint64_t t = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(j) + i;
            // t is formed in 64 bits and XORed big-endian into A: byte 7 takes the low byte of t,
            // byte 6 the next, and so on.
            for (int k = 0; k < 8; ++k) a.data()[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
            // B = A followed by R[i], decrypted in place under the KEK; its first half becomes the
            // new A and its second half the new R[i].
            std::memcpy(b.data(), a.data(), 8);
            std::memcpy(b.data() + 8, r.data() + (i - 1) * 8, 8);
            int produced = 0;
            if (EVP_DecryptUpdate(c.ctx, b.data(), &produced, b.data(), 16) != 1 || produced != 16)
                throw Status::commonCrypto(Status::decodeError);
            std::memcpy(a.data(), b.data(), 8);
            std::memcpy(r.data() + (i - 1) * 8, b.data() + 8, 8);
        }
    }
    // After all steps A must equal the default IV, compared in time that does not depend on where
    // bytes differ; a wrong KEK or changed input surfaces here as integrityCheckFailed rather than
    // as a cipher error.
    if (CRYPTO_memcmp(a.data(), defaultIV().data(), 8) != 0) throw Status::integrityCheckFailed();
    return r;
}

std::optional<std::size_t> pkcs7PaddingLength(std::span<const std::uint8_t> lastBlock) {
    if (lastBlock.size() != blockSize) return std::nullopt;
    // A pad of 3 needs bytes 13, 14 and 15 all equal to 3; a last byte of 0 or above 16 is never a
    // pad.
    const std::size_t p = lastBlock.back();
    if (p == 0 || p > blockSize) return std::nullopt;
    for (std::size_t i = blockSize - p; i < blockSize; ++i)
        if (lastBlock[i] != p) return std::nullopt;
    return p;
}

std::int64_t decryptFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         std::span<const std::uint8_t> key, std::optional<std::int64_t> recordedSize,
                         std::int64_t bufferSize) {
    if (!isAESKeyLength(key.size())) throw Status::invalidKeyLength(static_cast<std::int64_t>(key.size()));

    // Rounds bufferSize down to whole blocks with one block as the floor, then reads at least 4096
    // bytes at a time: 1000 gives chunk 992 and readSize 4096, 5000 gives 4992 for both, and 0 or
    // a negative value gives 16 and 4096.
    std::size_t chunk = bufferSize > 0 ? static_cast<std::size_t>(bufferSize) / blockSize * blockSize : 0;
    if (chunk < blockSize) chunk = blockSize;
    const std::size_t readSize = std::max<std::size_t>(chunk, 4096);

    platform::UniqueFD in = SafeFile::openForReadingNoFollow(source);
    // The size comes from seeking to the end and back before anything is written; a failure of
    // either seek is a read error.
    const off_t end = ::lseek(in.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(in.get(), 0, SEEK_SET) < 0) throw SafeFileError::readFailed(errno);
    if (end % static_cast<off_t>(blockSize) != 0) throw Status::invalidInputLength(static_cast<std::int64_t>(end));

    // The cipher is set up before the destination is touched, so a failed set-up leaves any
    // existing file in place.
    CipherContext c;
    {
        // The key is copied once into the cipher's schedule; our own copy is
        // wiped as soon as the schedule holds it.
        SecretBytes keyCopy(key);
        const std::array<std::uint8_t, 16> iv{};
        if (!c.ctx || EVP_DecryptInit_ex(c.ctx, cbcCipher(keyCopy.size()), nullptr, keyCopy.data(), iv.data()) != 1 ||
            EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1)
            throw Status::commonCrypto(Status::paramError);
    }

    // Created anew: whatever was at the path goes first (unlink does not
    // follow a link), then an exclusive create that refuses a link.
    const std::string destName = nameOf(destination);
    // ENOENT is accepted: nothing was there to remove.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) throw Status::io("cannot create " + destName);
    platform::UniqueFD out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // fchmod sets exactly 0600, since the mode given to open is narrowed by the process umask.
    if (!out || ::fchmod(out.get(), 0600) != 0) throw Status::io("cannot create " + destName);

    // The buffers hold plain bytes of the user's files: wiped on every path.
    SecretBytes input(readSize);
    // One block larger than a read because an update may release bytes held over from an earlier
    // read that ended mid-block together with the new ones.
    SecretBytes output(readSize + blockSize);
    std::array<std::uint8_t, 16> last{};
    std::size_t lastLength = 0;
    std::int64_t total = 0;
    // last is a plain array, not SecretBytes, so this guard cleanses it whether the function
    // returns or throws.
    struct Wipe {
        std::array<std::uint8_t, 16>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipeLast{last};

    for (;;) {
        const ssize_t n = ::read(in.get(), input.data(), readSize);
        if (n < 0) {
            // A read interrupted by a signal is retried; any other error ends the decryption.
            if (errno == EINTR) continue;
            throw SafeFileError::readFailed(errno);
        }
        if (n == 0) break;
        int produced = 0;
        if (EVP_DecryptUpdate(c.ctx, output.data(), &produced, input.data(), static_cast<int>(n)) != 1)
            throw Status::commonCrypto(Status::decodeError);
        if (produced > 0) {
            const auto size = static_cast<std::size_t>(produced);
            SafeFile::writeAll(out.get(), std::span<const std::uint8_t>(output.data(), size), destName);
            total += produced;
            // last holds the end of the most recent write only; lastLength stays 0 when nothing
            // was written.
            const std::size_t keep = std::min(size, blockSize);
            std::memcpy(last.data(), output.data() + size - keep, keep);
            lastLength = keep;
        }
    }
    int tail = 0;
    // With padding off, Final fails if bytes of an unfinished block remain; as the size is a
    // multiple of 16, tail is normally 0.
    if (EVP_DecryptFinal_ex(c.ctx, output.data(), &tail) != 1) throw Status::commonCrypto(Status::decodeError);
    if (tail > 0) {
        SafeFile::writeAll(out.get(), std::span<const std::uint8_t>(output.data(), static_cast<std::size_t>(tail)),
                           destName);
        total += tail;
    }

    std::int64_t size = total;
    // Example: total 48 ending in 03 03 03 gives 45; with no valid pad and recordedSize 40 it
    // gives 40; recordedSize 48 or absent keeps 48. An empty source ends with size 0 and an empty
    // destination.
    if (const auto pad = pkcs7PaddingLength(std::span<const std::uint8_t>(last.data(), lastLength))) {
        size = total - static_cast<std::int64_t>(*pad);
    } else if (recordedSize && *recordedSize >= 0 && *recordedSize < total) {
        size = *recordedSize;
    }
    // Only a shrink truncates: the pad or surplus bytes were already written and are cut off here.
    if (size < total && ::ftruncate(out.get(), static_cast<off_t>(size)) != 0)
        throw SafeFileError::writeFailed(destName, errno);
    return size;
}

SecretBytes pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t rounds,
                   bool sha256, std::int64_t keyLength) {
    // Zero rounds is checked before the other limits and reported as an input length of 0.
    if (rounds == 0) throw Status::invalidInputLength(0);
    // OpenSSL takes each length and the round count as int, so each must fit before the casts
    // below.
    if (keyLength < 1 || keyLength > INT_MAX || rounds > static_cast<std::uint32_t>(INT_MAX) ||
        password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX))
        throw Status::commonCrypto(Status::paramError);
    // Lengths are always given: a password (or a derived key fed back in)
    // may hold NUL bytes. An empty range still passes a valid pointer.
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    static const unsigned char noSalt = 0;
    const unsigned char* saltBytes = salt.empty() ? &noSalt : salt.data();
    SecretBytes out(static_cast<std::size_t>(keyLength));
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), saltBytes, static_cast<int>(salt.size()),
                          static_cast<int>(rounds), sha256 ? EVP_sha256() : EVP_sha1(),
                          static_cast<int>(keyLength), out.data()) != 1)
        throw Status::commonCrypto(Status::paramError);  // `out` is wiped as it goes
    return out;
}

}  // namespace courtleaf::BackupCrypto
