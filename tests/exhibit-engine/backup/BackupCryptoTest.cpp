// The backup cryptography against published vectors (RFC 3394, RFC 6070,
// RFC 7914) and against OpenSSL's own wrap and CBC ciphers as oracles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "exhibit-engine/backup/BackupCrypto.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "support/BackupFormats.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::Bytes;
using testsupport::fromHex;
using testsupport::TempDir;
namespace bc = testsupport::backupcrypto;

namespace {

// Copies the secret bytes into a plain vector so EXPECT_EQ can compare and print them.
Bytes toBytes(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

// Runs f and returns the BackupCryptoError it throws; other exception types propagate. If nothing
// is thrown, it records a failure and returns commonCrypto(1), so the caller's comparison still
// has a value and fails.
template <class F>
BackupCryptoError cryptoError(F&& f) {
    try {
        f();
    } catch (const BackupCryptoError& e) {
        return e;
    }
    ADD_FAILURE() << "no BackupCryptoError";
    return BackupCryptoError::commonCrypto(1);
}

// One key-wrap case: the section name used as a trace label, then the key-encryption key, the key
// and the expected wrapped output, all in hex.
struct WrapVector {
    const char* name;
    const char* kek;
    const char* key;
    const char* wrapped;
};

// In each row the wrapped output is 8 bytes longer than the key, for example 16 key bytes giving
// 24 wrapped bytes.
const WrapVector rfc3394[] = {
    {"4.1", "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
    {"4.2", "000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
     "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
    {"4.3", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
     "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
    {"4.4", "000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF0001020304050607",
     "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
    {"4.5", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF0001020304050607",
     "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
    {"4.6", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
};

}  // namespace

// For every vector, the OpenSSL oracle must reproduce the published wrap and unwrapKey must
// recover the key. A change to any single wrapped byte, or to the key-encryption key, must fail
// the integrity check rather than return wrong key bytes.
TEST(BackupCrypto, UnwrapsTheRFC3394VectorsAndRefusesEveryFlippedByte) {
    for (const auto& v : rfc3394) {
        SCOPED_TRACE(v.name);
        const Bytes kek = fromHex(v.kek), key = fromHex(v.key), wrapped = fromHex(v.wrapped);
        EXPECT_EQ(bc::wrapKey(kek, key), wrapped);  // the oracle agrees with the RFC
        EXPECT_EQ(toBytes(BackupCrypto::unwrapKey(wrapped, kek)), key);
        for (std::size_t i = 0; i < wrapped.size(); ++i) {
            Bytes flipped = wrapped;
            // Flipping the low bit of each position in turn covers every byte of both the
            // integrity block and the payload.
            flipped[i] ^= 0x01;
            EXPECT_EQ(cryptoError([&] { BackupCrypto::unwrapKey(flipped, kek); }).kind(),
                      BackupCryptoError::Case::integrityCheckFailed)
                << "byte " << i;
        }
        Bytes otherKek = kek;
        otherKek.back() ^= 0x80;
        EXPECT_EQ(cryptoError([&] { BackupCrypto::unwrapKey(wrapped, otherKek); }),
                  BackupCryptoError::integrityCheckFailed());
    }
}

// A 17-byte input with a 20-byte key reports the key length, so the key is validated before the
// input. Inputs of 16 and 30 bytes are refused with their lengths, while a 40-byte wrap of a
// 32-byte key under a 16-byte key succeeds.
TEST(BackupCrypto, UnwrapChecksLengthsKeyFirst) {
    const Bytes kek16(16, 1);
    EXPECT_EQ(cryptoError([&] { BackupCrypto::unwrapKey(Bytes(17, 0), Bytes(20, 0)); }),
              BackupCryptoError::invalidKeyLength(20));
    EXPECT_EQ(cryptoError([&] { BackupCrypto::unwrapKey(Bytes(16, 0), kek16); }),
              BackupCryptoError::invalidInputLength(16));
    EXPECT_EQ(cryptoError([&] { BackupCrypto::unwrapKey(Bytes(30, 0), kek16); }),
              BackupCryptoError::invalidInputLength(30));
    const Bytes key32 = testsupport::randomBytes(32);  // n = 4
    EXPECT_EQ(toBytes(BackupCrypto::unwrapKey(bc::wrapKey(kek16, key32), kek16)), key32);
}

TEST(BackupCrypto, AESBlockMatchesOpenSSLAndRefusesBadKeys) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    // FIPS-197 appendix C.1.
    const Bytes cipher = fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    // The third argument selects direction: false encrypts and true decrypts, checked both ways
    // against the single published block. A 15-byte key is refused with the error text the test
    // expects.
    const auto enc = BackupCrypto::aesBlock(plain, key, false);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), cipher);
    const auto dec = BackupCrypto::aesBlock(cipher, key, true);
    EXPECT_EQ(Bytes(dec.begin(), dec.end()), plain);
    EXPECT_EQ(cryptoError([&] { BackupCrypto::aesBlock(plain, Bytes(15, 0), true); }).caseText(),
              "commonCrypto(-4300)");
}

TEST(BackupCrypto, PBKDF2MatchesRFC6070AndRFC7914) {
    struct V {
        std::string password, salt;
        std::uint32_t rounds;
        bool sha256;
        const char* hex;
    };
    const V vectors[] = {
        {"password", "salt", 1, false, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, false, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, false, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, false,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, false, "56fa6aa75548099dcc37d7f03425e0c3"},
        {"passwd", "salt", 1, true,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, true,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    // The output length comes from each expected vector, so shorter outputs such as the 16-byte
    // one are checked too. The strings with embedded NULs are built with explicit lengths so the
    // bytes after each NUL are part of the input.
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.hex);
        const Bytes expected = fromHex(v.hex);
        const auto key = BackupCrypto::pbkdf2(testsupport::bytesOf(v.password), testsupport::bytesOf(v.salt), v.rounds,
                                              v.sha256, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(toBytes(key), expected);
    }
    // Zero rounds is refused and reported as an invalid input length of 0.
    EXPECT_EQ(cryptoError([] { BackupCrypto::pbkdf2(Bytes{1}, Bytes{2}, 0, false, 32); }),
              BackupCryptoError::invalidInputLength(0));
    // An empty password and salt are valid input.
    EXPECT_EQ(BackupCrypto::pbkdf2({}, {}, 1, true, 32).size(), 32u);
}

TEST(BackupCrypto, PaddingLength) {
    // A block of sixteen 0x10 bytes is one whole pad block. Input that is not 16 bytes is refused,
    // and so is a last byte outside 1 to 16, such as 0 or 17.
    Bytes block(16, 0x10);
    EXPECT_EQ(BackupCrypto::pkcs7PaddingLength(block), 16u);
    EXPECT_EQ(BackupCrypto::pkcs7PaddingLength(Bytes(15, 1)), std::nullopt);
    block.back() = 0;
    EXPECT_EQ(BackupCrypto::pkcs7PaddingLength(block), std::nullopt);
    block.back() = 17;
    EXPECT_EQ(BackupCrypto::pkcs7PaddingLength(block), std::nullopt);
    Bytes three(16, 9);
    // Three trailing 3s give a length of 3. Setting byte 13 to 4 breaks the run the last byte
    // demands, so the result is nullopt.
    three[13] = three[14] = three[15] = 3;
    EXPECT_EQ(BackupCrypto::pkcs7PaddingLength(three), 3u);
    three[13] = 4;
    EXPECT_EQ(BackupCrypto::pkcs7PaddingLength(three), std::nullopt);
}

// Stored sizes around the interesting edges, each against OpenSSL's own CBC.
TEST(BackupCrypto, DecryptFileAgreesWithOpenSSL) {
    TempDir dir;
    const Bytes key = testsupport::randomBytes(32);
    struct Case {
        std::size_t plainSize;
        bool pad;
        std::optional<std::int64_t> recorded;
        std::int64_t expected;
    };
    // decryptFile is given a 1 MiB buffer here, so the sizes at and around mib place the end of
    // the data on either side of a buffer boundary.
    const std::size_t mib = 1048576;
    const Case cases[] = {
        {0, false, std::nullopt, 0},
        {16, false, std::nullopt, 16},
        {32, true, std::nullopt, 32},  // a full pad block; no recorded size needed
        {100, true, 100, 100},
        {100, true, std::nullopt, 100},
        {mib - 16, true, std::nullopt, static_cast<std::int64_t>(mib - 16)},
        {mib, false, static_cast<std::int64_t>(mib), static_cast<std::int64_t>(mib)},
        {mib + 16, true, -1, static_cast<std::int64_t>(mib + 16)},
        {mib + 5, true, 7, static_cast<std::int64_t>(mib + 5)},  // padding wins over a disagreeing size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plainSize);
        Bytes plain = testsupport::randomBytes(c.plainSize);
        // Without padding, the last byte is forced to 0, which can never be a valid pad value, so
        // no bytes are stripped.
        if (!plain.empty() && !c.pad) plain.back() = 0;  // a last byte that is no pad
        const Bytes stored = bc::encryptCBC(key, plain, c.pad);
        testsupport::writeFile(dir / "stored", std::string(stored.begin(), stored.end()));
        ::chmod((dir / "stored").c_str(), 0644);
        const auto size = BackupCrypto::decryptFile(dir / "stored", dir / "plain", key, c.recorded, 1048576);
        EXPECT_EQ(size, c.expected);
        const std::string got = testsupport::readFile(dir / "plain");
        EXPECT_EQ(got, std::string(plain.begin(), plain.end()));
        struct stat st {};
        ::stat((dir / "plain").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(BackupCrypto, RecordedSizeCutsOnlyWithoutPadding) {
    TempDir dir;
    const Bytes key = testsupport::randomBytes(16);
    // 112 bytes is seven whole blocks with no padding. A recorded size of 100 cuts the output to
    // 100 bytes. No size, 112 or 500 all give 112, so a recorded size never extends the output.
    Bytes plain = testsupport::randomBytes(112);
    plain.back() = 0x20;  // not a pad byte
    testsupport::writeFile(dir / "s", [&] {
        const Bytes s = bc::encryptCBC(key, plain, false);
        return std::string(s.begin(), s.end());
    }());
    EXPECT_EQ(BackupCrypto::decryptFile(dir / "s", dir / "p", key, 100), 100);
    EXPECT_EQ(fs::file_size(dir / "p"), 100u);
    EXPECT_EQ(BackupCrypto::decryptFile(dir / "s", dir / "p", key, std::nullopt), 112);
    EXPECT_EQ(BackupCrypto::decryptFile(dir / "s", dir / "p", key, 112), 112);
    EXPECT_EQ(BackupCrypto::decryptFile(dir / "s", dir / "p", key, 500), 112);
    // A buffer smaller than a block still works in whole blocks.
    EXPECT_EQ(BackupCrypto::decryptFile(dir / "s", dir / "p", key, 100, 3), 100);
}

TEST(BackupCrypto, DecryptFileRefusalsCreateNothing) {
    TempDir dir;
    const Bytes key = testsupport::randomBytes(32);
    // A 17-byte file is not whole blocks and is refused before any output exists. The same file
    // with a 20-byte key reports the key length, which again shows the key is checked first.
    testsupport::writeFile(dir / "odd", std::string(17, 'x'));
    EXPECT_EQ(cryptoError([&] { BackupCrypto::decryptFile(dir / "odd", dir / "out", key, std::nullopt); }),
              BackupCryptoError::invalidInputLength(17));
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(cryptoError([&] { BackupCrypto::decryptFile(dir / "odd", dir / "out", Bytes(20, 0), std::nullopt); }),
              BackupCryptoError::invalidKeyLength(20));
    EXPECT_FALSE(fs::exists(dir / "out"));
    // A link as source is refused by the no-follow open.
    testsupport::writeFile(dir / "good", std::string(16, 'x'));
    fs::create_symlink(dir / "good", dir / "link");
    EXPECT_THROW(BackupCrypto::decryptFile(dir / "link", dir / "out", key, std::nullopt), SafeFileError);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(BackupCrypto, DecryptFileNeverWritesThroughALinkAtTheDestination) {
    TempDir dir;
    const Bytes key = testsupport::randomBytes(32);
    // encryptCBC is called with its default padding, so the six plaintext bytes come back as
    // exactly 6. The link at the destination is replaced by a regular file, and its target is left
    // unchanged.
    const Bytes stored = bc::encryptCBC(key, testsupport::bytesOf("secret"));
    testsupport::writeFile(dir / "s", std::string(stored.begin(), stored.end()));
    testsupport::writeFile(dir / "victim", "untouched");
    fs::create_symlink(dir / "victim", dir / "out");
    EXPECT_EQ(BackupCrypto::decryptFile(dir / "s", dir / "out", key, std::nullopt), 6);
    EXPECT_EQ(testsupport::readFile(dir / "victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir / "out"));
    EXPECT_EQ(testsupport::readFile(dir / "out"), "secret");
}

TEST(BackupCrypto, SecretBytesWipeOnRelease) {
    // Moving leaves the source empty. shrink(3) keeps the first three bytes, and wipe empties the
    // buffer.
    SecretBytes s = SecretBytes::fromText("key material");
    SecretBytes moved = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.size(), 12u);
    moved.shrink(3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), "key");
    moved.wipe();
    EXPECT_TRUE(moved.empty());
}
