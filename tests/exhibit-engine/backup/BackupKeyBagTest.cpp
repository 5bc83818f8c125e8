// The keybag: byte cases in parse order, the unlock chain against published
// vectors we did not make, and the wrong-password rule.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "exhibit-engine/backup/BackupCrypto.h"
#include "exhibit-engine/backup/BackupErrors.h"
#include "exhibit-engine/backup/BackupKeyBag.h"
#include "support/BackupFormats.h"
#include "support/TempDir.h"

using namespace courtleaf;
using testsupport::Bytes;
using testsupport::KeyBagSpec;
using testsupport::KeyBagWriter;

namespace {

// Runs parseKeyBag and returns the IPhoneBackupError it throws, or nullopt when parsing succeeds.
// Any other exception type escapes and fails the test.
std::optional<IPhoneBackupError> parseError(const Bytes& data) {
    try {
        parseKeyBag(data);
    } catch (const IPhoneBackupError& e) {
        return e;
    }
    return std::nullopt;
}

// Holds only the keybag-level records and no SALT or ITER, so each case adds exactly the records
// it tests.
KeyBagWriter header() {
    KeyBagWriter w;
    w.number("VERS", 4).number("TYPE", 1).bytes("UUID", Bytes(16, 1)).number("WRAP", 0);
    return w;
}

// Appends one complete class record (UUID, CLAS, WRAP 2 and a 40-byte WPKY) and returns the same
// writer so calls can be chained.
KeyBagWriter& oneClass(KeyBagWriter& w, std::uint32_t cls = 3) {
    return w.bytes("UUID", Bytes(16, 2)).number("CLAS", cls).number("WRAP", 2).bytes("WPKY", Bytes(40, 3));
}

}  // namespace

// Cases are listed in the order the parser checks them. A detail of nullopt means parsing must
// succeed; otherwise the thrown error must equal invalidKeyBag with that detail and carry the
// fixed message prefix.
TEST(BackupKeyBag, ByteCasesInParseOrder) {
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::string> detail;  // none: parses
    };
    // Builds the header plus a 20-byte SALT and the given ITER, with no class records.
    const auto withSaltIter = [](std::uint32_t iter) {
        KeyBagWriter w = header();
        w.bytes("SALT", Bytes(20, 9)).number("ITER", iter);
        return w;
    };
    std::vector<Case> cases;
    // Zero bytes is not a truncated header: the parser reaches its end cleanly and only then finds
    // that SALT was never seen.
    cases.push_back({"empty", {}, "missing SALT"});
    // Seven bytes is one short of the 8-byte record header (4 tag bytes and 4 length bytes, as the
    // non-ASCII case below is laid out).
    cases.push_back({"seven bytes", Bytes(7, 'A'), "truncated record header"});
    {
        KeyBagWriter w;
        // The declared length far exceeds the 4 payload bytes that follow, so the record must be
        // reported as an overrun instead of being read.
        w.raw("SALT", 0xFFFFFFFFu, Bytes(4, 0));
        cases.push_back({"length 4294967295", w.data(), "record SALT overruns the keybag"});
    }
    {
        // The tag check runs before anything else is read, so a zero-length record with the byte
        // 0xC3 in its tag fails on the tag alone.
        Bytes d = {'V', 'E', 0xC3, 'S', 0, 0, 0, 0};
        cases.push_back({"non-ASCII tag", d, "non-ASCII tag"});
    }
    {
        // Truncated and without salt: the truncation is reported.
        KeyBagWriter w = header();
        Bytes d = w.data();
        // Two bytes of a partial tag follow the complete header records, so the parser fails on
        // the header before it can notice that SALT is absent.
        d.insert(d.end(), {'S', 'A'});
        cases.push_back({"truncated beats missing salt", d, "truncated record header"});
    }
    {
        KeyBagWriter w = header();
        // A zero-length SALT is treated like an absent one.
        w.bytes("SALT", {}).number("ITER", 10);
        oneClass(w);
        cases.push_back({"empty salt", w.data(), "missing SALT"});
    }
    {
        KeyBagWriter w = header();
        // A 2-byte ITER is not accepted as a number, so it counts as missing even though the tag
        // is present.
        w.bytes("SALT", Bytes(20, 9)).bytes("ITER", Bytes{0, 1});
        oneClass(w);
        cases.push_back({"ITER of 2 bytes", w.data(), "missing ITER"});
    }
    {
        // An ITER of 0 gets the same "missing ITER" message as an absent one.
        KeyBagWriter w = withSaltIter(0);
        oneClass(w);
        cases.push_back({"ITER 0", w.data(), "missing ITER"});
    }
    {
        KeyBagWriter w = withSaltIter(1'000'001);
        oneClass(w);
        cases.push_back({"ITER above limit", w.data(), "ITER 1000001 exceeds the supported limit"});
    }
    {
        // The limit is inclusive: 1,000,000 parses, and 1,000,001 in the case above fails.
        KeyBagWriter w = withSaltIter(1'000'000);
        oneClass(w);
        cases.push_back({"ITER at limit", w.data(), std::nullopt});
    }
    {
        KeyBagWriter w = withSaltIter(10);
        // DPIC has its own inclusive limit of 20,000,000, checked with a valid SALT and ITER
        // already in place.
        w.number("DPIC", 20'000'001);
        oneClass(w);
        cases.push_back({"DPIC above limit", w.data(), "DPIC 20000001 exceeds the supported limit"});
    }
    {
        KeyBagWriter w = withSaltIter(10);
        w.number("DPIC", 20'000'000);
        oneClass(w);
        cases.push_back({"DPIC at limit", w.data(), std::nullopt});
    }
    // The keybag's own UUID does not start a class record, so a keybag with no further records has
    // no class keys.
    cases.push_back({"only the keybag's UUID", withSaltIter(10).data(), "no class keys"});
    {
        KeyBagWriter w = withSaltIter(10);
        // A class record without WPKY is dropped, and with no other classes the keybag has no
        // class keys.
        w.bytes("UUID", Bytes(16, 2)).number("CLAS", 3).number("WRAP", 2);
        cases.push_back({"class without WPKY", w.data(), "no class keys"});
    }
    {
        KeyBagWriter w = withSaltIter(10);
        // A 2-byte CLAS is not a number, so the record is dropped even though it has a WPKY.
        w.bytes("UUID", Bytes(16, 2)).bytes("CLAS", Bytes{0, 3}).bytes("WPKY", Bytes(40, 3));
        cases.push_back({"CLAS of 2 bytes", w.data(), "no class keys"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = parseError(c.data);
        if (!c.detail) {
            // gtest evaluates the streamed message only when the expectation fails, so error is
            // dereferenced only when it holds a value.
            EXPECT_FALSE(error) << error->message();
            continue;
        }
        // ASSERT stops the case before *error is read on nullopt.
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, IPhoneBackupError::invalidKeyBag(*c.detail));
        EXPECT_EQ(error->message(), "The backup encryption data is not valid: " + *c.detail);
    }
}

TEST(BackupKeyBag, FieldsLaterTagsAndDroppedRecords) {
    KeyBagWriter w;
    // The second VERS overrides the first, and the UUID in this line is the keybag's own; later
    // UUIDs each begin a class record.
    w.number("VERS", 3).number("VERS", 4).number("TYPE", 1).bytes("UUID", Bytes(16, 1)).number("WRAP", 1);
    // A 3-byte DPIC is not a number, so dpIterations stays empty, while the empty DPSL is still
    // kept.
    w.bytes("SALT", Bytes(20, 9)).number("ITER", 10).bytes("DPSL", {}).bytes("DPIC", Bytes{0, 0, 1});
    // An unknown tag between the header and the classes is skipped without error.
    w.bytes("ABCD", Bytes{1, 2});
    w.bytes("UUID", Bytes(16, 2)).number("CLAS", 3).number("WRAP", 2).bytes("WPKY", Bytes(40, 3));
    w.bytes("UUID", Bytes(16, 4)).number("CLAS", 3).number("WRAP", 3).number("KTYP", 1).bytes("WPKY", Bytes(40, 5));
    w.bytes("UUID", Bytes(16, 6)).number("CLAS", 5).bytes("WRAP", Bytes{2}).bytes("WPKY", Bytes(40, 7));
    w.bytes("UUID", Bytes(16, 8)).number("CLAS", 6);  // dropped: no WPKY
    const BackupKeyBag bag = parseKeyBag(w.data());
    EXPECT_EQ(bag.version, 4u);
    EXPECT_EQ(bag.type, 1u);
    EXPECT_EQ(bag.wrapFlags, 1u);
    EXPECT_EQ(bag.uuid, Bytes(16, 1));
    EXPECT_EQ(bag.iterations, 10u);
    EXPECT_EQ(bag.dpSalt, Bytes{});  // empty counts as present
    EXPECT_EQ(bag.dpIterations, std::nullopt);
    // Only classes 3 and 5 remain: the two class-3 records collapse into one, and class 6 is
    // dropped.
    ASSERT_EQ(bag.classKeys.size(), 2u);
    const auto& three = bag.classKeys.at(3);  // the later record of class 3
    EXPECT_EQ(three.uuid, Bytes(16, 4));
    EXPECT_EQ(three.wrapFlags, 3u);
    EXPECT_EQ(three.keyType, 1u);
    EXPECT_EQ(three.wrappedKey, Bytes(40, 5));
    EXPECT_EQ(bag.classKeys.at(5).wrapFlags, 0u);  // WRAP not a number
}

TEST(BackupKeyBag, UnlocksWithThePasswordAndStopsAtTheLowestPasscodeClassOtherwise) {
    // The overrides in the spec's second argument change classes 1 and 4, which the checks below
    // show are left out of the unlocked set.
    KeyBagSpec spec = KeyBagSpec::standard("correct horse", {{1, 3}, {4, 1}});
    const BackupKeyBag bag = parseKeyBag(spec.write());
    const auto keys = bag.unlockClassKeys("correct horse");
    // The result maps each unlocked class number to its key; nine classes come out of the standard
    // spec with the overrides.
    EXPECT_EQ(keys.size(), 9u);
    EXPECT_FALSE(keys.count(1));
    EXPECT_FALSE(keys.count(4));
    for (const auto& [cls, key] : keys)
        EXPECT_EQ(Bytes(key.data(), key.data() + key.size()), spec.find(cls)->key) << cls;

    try {
        bag.unlockClassKeys("wrong");
        // Reached only if unlocking with the wrong password does not throw.
        FAIL();
    } catch (const IPhoneBackupError& e) {
        EXPECT_EQ(e, IPhoneBackupError::wrongPassword());
    }
    // A damaged class 5 is never reached with a wrong password: the unwrap
    // stops at class 2, the lowest wrapped with 2.
    BackupKeyBag laterDamage = bag;
    // Truncating the wrapped key to 20 bytes makes any unwrap of class 5 fail on input length.
    laterDamage.classKeys.at(5).wrappedKey.resize(20);
    try {
        laterDamage.unlockClassKeys("wrong");
        FAIL();
    } catch (const IPhoneBackupError& e) {
        EXPECT_EQ(e, IPhoneBackupError::wrongPassword());
    }
    // Corrupt class 2 only: the right password reports class 2's damage.
    BackupKeyBag damaged = bag;
    damaged.classKeys.at(2).wrappedKey.resize(20);
    try {
        damaged.unlockClassKeys("correct horse");
        FAIL();
    } catch (const IPhoneBackupError& e) {
        // The detail names the class and passes on the unwrap error, including the bad length of
        // 20.
        EXPECT_EQ(e, IPhoneBackupError::invalidKeyBag("class 2 key: invalidInputLength(20)"));
    }
}

TEST(BackupKeyBag, NoPasscodeWrappedKeyWhateverThePassword) {
    KeyBagSpec spec = KeyBagSpec::standard("pw");
    // Odd classes get WRAP 1 and even classes WRAP 3 (class 3 gives 1, class 4 gives 3), so no
    // class has WRAP 2.
    for (auto& c : spec.classes) c.wrap = c.protectionClass % 2 ? 1 : 3;
    const BackupKeyBag bag = parseKeyBag(spec.write());
    // Every password, the empty one included, gets the same keybag error rather than
    // wrongPassword, because there is no passcode-wrapped key to test against.
    for (const char* password : {"pw", "other", ""}) {
        try {
            bag.unlockClassKeys(password);
            FAIL();
        } catch (const IPhoneBackupError& e) {
            EXPECT_EQ(e, IPhoneBackupError::invalidKeyBag("no password-protected class keys"));
        }
    }
}

TEST(BackupKeyBag, UnusableDPICMeansTheSHA1StepAlone) {
    // A DPIC of 0 and no DPIC at all must both make passcodeKey skip the DPSL stage.
    for (const std::optional<std::uint32_t> dpic : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
        KeyBagSpec spec = KeyBagSpec::standard("pw");
        spec.dpIterations = dpic;
        const BackupKeyBag bag = parseKeyBag(spec.write());
        const SecretBytes key = bag.passcodeKey("pw");
        // The expected key is the test helper's single-stage pbkdf2 over SALT and ITER.
        EXPECT_EQ(Bytes(key.data(), key.data() + key.size()),
                  testsupport::backupcrypto::pbkdf2(testsupport::bytesOf("pw"), spec.salt, spec.iterations, false));
    }
    // A DPIC of 3 bytes is not a number either.
    KeyBagSpec spec = KeyBagSpec::standard("pw");
    spec.dpIterations = std::nullopt;
    // The keybag is written by hand through an immediately invoked lambda, because the spec cannot
    // emit a 3-byte DPIC; the spec still supplies the salt, ITER and DPSL.
    const BackupKeyBag bag = parseKeyBag([&] {
        KeyBagWriter w = header();
        w.bytes("SALT", spec.salt).number("ITER", spec.iterations).bytes("DPSL", *spec.dpSalt).bytes("DPIC", Bytes{0, 0, 5});
        oneClass(w);
        return w.data();
    }());
    EXPECT_EQ(bag.dpIterations, std::nullopt);
    const SecretBytes key = bag.passcodeKey("pw");
    EXPECT_EQ(Bytes(key.data(), key.data() + key.size()),
              testsupport::backupcrypto::pbkdf2(testsupport::bytesOf("pw"), spec.salt, spec.iterations, false));
}

// ---- the published vectors

namespace {

// Holds one line of the vectors file; a key missing from the line leaves its field zero or empty.
struct KDFVector {
    std::string password;
    std::uint32_t dpic = 0, iter = 0;
    Bytes dpsl, salt, wpky;
};

// A missing file leaves the stream failed, so the loop never runs and the result is empty, which
// the test below treats as absent data.
std::vector<KDFVector> readVectors() {
    const auto file = testsupport::sharedDataDir() / "backup-kdf/vectors.txt";
    std::ifstream in(file);
    std::vector<KDFVector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        KDFVector v;
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            // Each whitespace-separated token is split at its first '='; byte values are hex,
            // counts are decimal, and std::stoul throws on a non-numeric count.
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "password") v.password = value;
            else if (key == "DPIC") v.dpic = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "ITER") v.iter = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "DPSL") v.dpsl = testsupport::fromHex(value);
            else if (key == "SALT") v.salt = testsupport::fromHex(value);
            else if (key == "WPKY") v.wpky = testsupport::fromHex(value);
        }
        // Every non-blank, non-comment line yields one vector, even one with no recognised keys.
        out.push_back(v);
    }
    return out;
}

// Writes only the records the unlock path reads (UUID, SALT, ITER, DPSL and DPIC, then a single
// class 1 with WRAP 2), with no VERS, TYPE or keybag WRAP.
Bytes keyBagOf(const KDFVector& v) {
    KeyBagWriter w;
    w.bytes("UUID", Bytes(16, 0xAB)).bytes("SALT", v.salt).number("ITER", v.iter).bytes("DPSL", v.dpsl);
    // DPIC is written even when it is 0; the parser then treats it as unusable.
    w.number("DPIC", v.dpic);
    w.bytes("UUID", Bytes(16, 0xCD)).number("CLAS", 1).number("WRAP", 2).bytes("WPKY", v.wpky);
    return w.data();
}

}  // namespace

// Our derivation and unwrap against vectors made elsewhere, at their real
// round counts: the 10,000,000-round one takes a few seconds, so it gets one
// right and one wrong try.
TEST(BackupKeyBagRealData, PublishedVectorsUnlockOnlyWithTheirPassword) {
    const auto vectors = readVectors();
    if (vectors.empty()) {
        // Under CI a missing vectors file is a failure; locally the test is skipped.
        if (std::getenv("CI")) FAIL() << "backup-kdf/vectors.txt is missing";
        GTEST_SKIP() << "backup-kdf/vectors.txt is missing";
    }
    ASSERT_EQ(vectors.size(), 2u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.dpic);
        const BackupKeyBag bag = parseKeyBag(keyBagOf(v));
        // The DPIC written from the vector must parse back unchanged, so both derivation stages
        // are exercised.
        EXPECT_EQ(bag.dpIterations, v.dpic);
        const auto keys = bag.unlockClassKeys(v.password);
        ASSERT_EQ(keys.size(), 1u);
        // A successful unwrap yields a 32-byte class key.
        EXPECT_EQ(keys.at(1).size(), 32u);
        // Above 100000 DPIC rounds each try is slow, so that vector gets one wrong password; the
        // other gets near misses such as a trailing space, a shortened prefix and the empty
        // string.
        const std::vector<std::string> wrong =
            v.dpic > 100000 ? std::vector<std::string>{"Hashcat"}
                            : std::vector<std::string>{"Hashcat", "hashcat ", "", "hashca", "password"};
        for (const auto& password : wrong) {
            try {
                bag.unlockClassKeys(password);
                // ADD_FAILURE records the failure but lets the remaining passwords be tried.
                ADD_FAILURE() << "unlocked with " << password;
            } catch (const IPhoneBackupError& e) {
                EXPECT_EQ(e, IPhoneBackupError::wrongPassword());
            }
        }
    }
}
