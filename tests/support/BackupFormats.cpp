/*
 * Writes the pieces of an encrypted backup directly: hex and random byte helpers, the keybag's
 * tag-length-value records, OpenSSL AES key wrap, zero-IV CBC and PBKDF2, and the keyed archive of
 * a file's metadata record. KeyBagSpec::standard makes the class keys, passcodeKey derives the
 * key-encryption key from the password, and write wraps each class key with it through
 * KeyBagWriter. A keybag's bytes therefore depend on the salts, round counts and random keys held
 * in the spec. Every failed OpenSSL call becomes a std::runtime_error.
 */
#include "support/BackupFormats.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

#include "support/PlistWriter.h"

namespace testsupport {

namespace pl = testsupport::plist;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads two hex digits at a time, e.g. "0aff" gives {0x0a, 0xff}; an odd trailing digit is
// skipped.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string toHex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A count of zero skips the OpenSSL call and gives an empty vector.
Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

Bytes withClassPrefix(std::uint32_t protectionClass, const Bytes& rest) {
    // Least significant byte first: class 3 gives 03 00 00 00 ahead of `rest`.
    Bytes out = {static_cast<std::uint8_t>(protectionClass), static_cast<std::uint8_t>(protectionClass >> 8),
                 static_cast<std::uint8_t>(protectionClass >> 16), static_cast<std::uint8_t>(protectionClass >> 24)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The length field is written as given, not from value.size(), so a record can claim more or fewer
// bytes than it carries; bytes() passes the true size.
KeyBagWriter& KeyBagWriter::raw(std::string_view tag, std::uint32_t claimedLength, const Bytes& value) {
    if (tag.size() != 4) throw std::invalid_argument("a keybag tag has four characters");
    out_.insert(out_.end(), tag.begin(), tag.end());
    // Shifts of 24, 16, 8 and 0 put the most significant byte first.
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(claimedLength >> s));
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

KeyBagWriter& KeyBagWriter::bytes(std::string_view tag, const Bytes& value) {
    return raw(tag, static_cast<std::uint32_t>(value.size()), value);
}

// Big-endian, e.g. 4 becomes 00 00 00 04, always a 4-byte value with length 4.
KeyBagWriter& KeyBagWriter::number(std::string_view tag, std::uint32_t value) {
    return bytes(tag, Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

namespace backupcrypto {

namespace {
// Frees the OpenSSL context when it leaves scope, including when a failed call throws.
struct Ctx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// The KEK size picks AES-128, -192 or -256 wrap; any size other than 16 or 24 takes the 256-bit
// cipher. Wrapping adds 8 bytes, so a 32-byte class key becomes 40 bytes.
Bytes wrapKey(const Bytes& kek, const Bytes& key) {
    const EVP_CIPHER* cipher = kek.size() == 16 ? EVP_aes_128_wrap() : kek.size() == 24 ? EVP_aes_192_wrap()
                                                                                       : EVP_aes_256_wrap();
    Ctx ctx;
    // OpenSSL's EVP interface refuses wrap-mode ciphers unless this flag is set on the context.
    EVP_CIPHER_CTX_set_flags(ctx.c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // 16 spare bytes cover the 8 the wrap adds; the vector is then cut to what OpenSSL wrote.
    Bytes out(key.size() + 16);
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.c, cipher, nullptr, kek.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.c, out.data(), &n, key.data(), static_cast<int>(key.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, out.data() + n, &tail) != 1)
        throw std::runtime_error("key wrap failed");
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

Bytes encryptCBC(const Bytes& key, const Bytes& plain, bool pad) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc()
                                                                                       : EVP_aes_256_cbc();
    Ctx ctx;
    const unsigned char iv[16] = {};
    // 32 spare bytes hold the padding block: with pad, 10 plain bytes give 16 and 16 give 32.
    // Without pad, a length that is not a multiple of 16 makes EncryptFinal fail and throw.
    Bytes out(plain.size() + 32);
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.c, cipher, nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.c, pad ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(ctx.c, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, out.data() + n, &tail) != 1)
        throw std::runtime_error("CBC encryption failed");
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Always 32 bytes out; passcodeKey uses SHA-256 for its DPIC stage and SHA-1 for its ITER stage.
Bytes pbkdf2(const Bytes& password, const Bytes& salt, std::uint32_t rounds, bool sha256) {
    Bytes out(32);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(rounds),
                          sha256 ? EVP_sha256() : EVP_sha1(), 32, out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

}  // namespace backupcrypto

KeyBagSpec KeyBagSpec::standard(std::string password, std::map<std::uint32_t, std::uint32_t> otherWrap) {
    KeyBagSpec spec;
    spec.password = std::move(password);
    // Class 2 gets key type 1 and the rest 0; wrap comes from otherWrap or is 2, so the builder's
    // default {{1, 3}} leaves class 1 with wrap 3.
    for (std::uint32_t cls = 1; cls <= 11; ++cls) {
        Class c;
        c.protectionClass = cls;
        c.wrap = otherWrap.count(cls) ? otherWrap[cls] : 2;
        c.key = randomBytes(32);
        c.keyType = cls == 2 ? 1 : 0;
        spec.classes.push_back(std::move(c));
    }
    return spec;
}

Bytes KeyBagSpec::passcodeKey() const {
    Bytes bytes = bytesOf(password);
    // Two stages in this order: with DPSL and a nonzero DPIC, PBKDF2-SHA256 first turns the
    // password into 32 bytes, which then go through PBKDF2-SHA1 with SALT and ITER; otherwise only
    // the SHA-1 stage runs, on the raw password bytes.
    if (dpSalt && dpIterations && *dpIterations != 0) bytes = backupcrypto::pbkdf2(bytes, *dpSalt, *dpIterations, true);
    return backupcrypto::pbkdf2(bytes, salt, iterations, false);
}

const KeyBagSpec::Class* KeyBagSpec::find(std::uint32_t protectionClass) const {
    for (const auto& c : classes)
        if (c.protectionClass == protectionClass) return &c;
    return nullptr;
}

Bytes KeyBagSpec::write() const {
    // Derived once, before any record, and used for every class wrapped with 2.
    const Bytes kek = passcodeKey();
    KeyBagWriter w;
    // The header gets a fresh random UUID on each call, so two writes of the same spec differ.
    w.number("VERS", 4).number("TYPE", 1).bytes("UUID", randomBytes(16)).number("WRAP", 0);
    w.bytes("SALT", salt).number("ITER", iterations);
    if (dpSalt) w.bytes("DPSL", *dpSalt);
    if (dpIterations) w.number("DPIC", *dpIterations);
    for (const auto& c : classes) {
        // Each class opens with its own UUID record, then CLAS, WRAP, KTYP and WPKY in a fixed
        // order.
        w.bytes("UUID", randomBytes(16)).number("CLAS", c.protectionClass).number("WRAP", c.wrap);
        w.number("KTYP", c.keyType);
        // A class not wrapped with 2 gets 40 random bytes, the length a wrapped 32-byte key has,
        // but nothing the passcode key unwraps.
        w.bytes("WPKY", c.wrap == 2 ? backupcrypto::wrapKey(kek, c.key) : randomBytes(40));
    }
    return w.data();
}

pl::Value mbFileArchiveValue(const MBFileSpec& spec) {
    // $objects: 0 "$null", 1 the root, 2 its class, then the key objects.
    std::vector<pl::Value> objects = {pl::str("$null")};
    std::vector<std::pair<std::string, pl::Value>> root;
    root.emplace_back("$class", pl::uid(2));
    if (spec.size) root.emplace_back("Size", pl::integer(*spec.size));
    if (spec.protectionClass) root.emplace_back("ProtectionClass", pl::integer(*spec.protectionClass));
    root.emplace_back("Mode", pl::integer(33188));
    // Extras come after Mode and before EncryptionKey in the root dictionary.
    for (const auto& e : spec.extra) root.push_back(e);
    std::vector<pl::Value> tail;
    if (spec.encryptionKey) {
        if (spec.bareKey) {
            root.emplace_back("EncryptionKey", pl::uid(3));
            tail.push_back(pl::data(*spec.encryptionKey));
        } else {
            root.emplace_back("EncryptionKey", pl::uid(3));
            tail.push_back(pl::dict({{"NS.data", pl::data(*spec.encryptionKey)}, {"$class", pl::uid(4)}}));
            const std::string cls = spec.keyAsMutableData ? "NSMutableData" : "NSData";
            tail.push_back(pl::dict({{"$classname", pl::str(cls)},
                                     {"$classes", pl::array({pl::str(cls), pl::str("NSObject")})}}));
        }
    }
    objects.push_back(pl::dict(std::move(root)));
    objects.push_back(pl::dict({{"$classname", pl::str(spec.className)},
                                {"$classes", pl::array({pl::str(spec.className), pl::str("NSObject")})}}));
    for (auto& t : tail) objects.push_back(std::move(t));
    return pl::dict({{"$version", pl::integer(100000)},
                     {"$archiver", pl::str("NSKeyedArchiver")},
                     {"$top", pl::dict({{"root", pl::uid(1)}})},
                     {"$objects", pl::array(std::move(objects))}});
}

std::string mbFileArchive(const MBFileSpec& spec) {
    const pl::Value v = mbFileArchiveValue(spec);
    return spec.xml ? pl::toXMLPlist(v) : pl::toBinaryPlist(v);
}

}  // namespace testsupport
