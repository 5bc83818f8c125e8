// The reader against a backup written by an independent generator (Python,
// Debian's python3-cryptography, plistlib and sqlite3), which shares no code
// with the reader or with the C++ fixture writers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "platform/ChildProcess.h"
#include "support/BackupFormats.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

// Hashes the whole string in one EVP_Digest call and hex-encodes the n bytes written, which for
// SHA-256 is 32 bytes, or 64 hex characters, matching the form of the generator's listed sha256
// values.
std::string sha256Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return testsupport::toHex(testsupport::Bytes(d, d + n));
}

// Runs f and returns the kind of the IPhoneBackupError it throws; if f returns normally the result
// is Case::closed, so a call that unexpectedly succeeds fails a wrongPassword check. Exceptions of
// other types propagate to the test.
template <class F>
IPhoneBackupError::Case backupErrorKind(F&& f) {
    try {
        f();
    } catch (const IPhoneBackupError& e) {
        return e.kind();
    }
    return IPhoneBackupError::Case::closed;
}

}  // namespace

TEST(IndependentBackup, ReaderOpensAndExtractsTheSameBytes) {
    const std::string script = std::string(SNAPWARDEN_SOURCE_DIR) + "/tests/support/independent_backup.py";
    // Where the CI variable is set, a missing interpreter fails the test instead of skipping it,
    // so the cross-check cannot silently drop out of a CI run.
    if (!platform::programExists("/usr/bin/python3")) {
        if (std::getenv("CI")) FAIL() << "/usr/bin/python3 is missing";
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    }
    testsupport::TempDir dir;
    const fs::path folder = dir / "independent";
    // The password carries a multi-byte UTF-8 sequence, so the two sides must agree on its exact
    // bytes for the key to match.
    const std::string password = "p\xC3\xA4ssword";
    const auto run = platform::runProgram(
        {.argv = {"/usr/bin/python3", script, folder.string(), password}, .timeout = std::chrono::seconds(60), .captureStderr = true});
    // stderr is captured only so a failing generator run shows its error output in the assertion
    // message.
    ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
    // The generator's stdout must be JSON whose "files" array gives each file's domain,
    // relativePath, size and sha256; at() throws if the key is absent.
    const auto listed = nlohmann::json::parse(run.out).at("files");

    // A plain ASCII password must be rejected with the wrongPassword kind specifically, not some
    // other error or success.
    EXPECT_EQ(backupErrorKind([&] { IPhoneBackup::open(folder, "password", dir / "work"); }),
              IPhoneBackupError::Case::wrongPassword);
    auto backup = IPhoneBackup::open(folder, password, dir / "work");
    const BackupSummary s = backup->summary();
    EXPECT_EQ(s.deviceName, "Independent iPhone");
    EXPECT_TRUE(s.isEncrypted);
    EXPECT_EQ(s.phoneNumber, "+44 20 7946 0000");
    // 2024-03-01T12:00:00Z in seconds since 2001.
    EXPECT_EQ(s.lastBackupDate, platform::Date::fromUnix(1709294400));
    EXPECT_EQ(s.sourceInfo().systemVersion, "17.3");
    // Pinning the count to five keeps an empty listing from passing the loop below without
    // checking anything.
    ASSERT_EQ(listed.size(), 5u);
    for (const auto& f : listed) {
        const std::string domain = f.at("domain"), path = f.at("relativePath");
        SCOPED_TRACE(domain + "/" + path);
        const fs::path copy = backup->extract(domain, path);
        const std::string bytes = testsupport::readFile(copy);
        EXPECT_EQ(bytes.size(), f.at("size").get<std::size_t>());
        EXPECT_EQ(sha256Hex(bytes), f.at("sha256").get<std::string>());
    }
    EXPECT_TRUE(backup->entry("HomeDomain", "Library/Notes")->isDirectory());
    // The prefix search is narrowed to MediaDomain and must find exactly one file.
    EXPECT_EQ(backup->files("Library/SMS/Attachments/", std::string("MediaDomain")).size(), 1u);
}
