// Unlocking an encrypted backup with the round counts of real backups (DPIC
// 10,000,000, ITER 10,000) over a 50,000-row catalogue, against OpenSSL's
// PKCS5_PBKDF2_HMAC on the same parameters in the same run (the two
// derivations alone). Prints both times and the ratio (unlock / baseline);
// the target is at most 1.05.
//
//   SNAPWARDEN_BENCH_ROWS    catalogue rows (default 50,000)
//   SNAPWARDEN_BENCH_DPIC    first-step rounds (default 10,000,000)
//   SNAPWARDEN_BENCH_DIR     folder to work in (default $TMPDIR, else /var/tmp)

#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/backup/IPhoneBackup.h"
#include "support/BackupBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;

namespace {
std::string rowPath(std::size_t i) { return "Library/Bench/file" + std::to_string(i); }
}  // namespace

int main() {
    const auto rows = static_cast<std::size_t>(envNumber("SNAPWARDEN_BENCH_ROWS", 50000));
    const auto dpic = static_cast<std::uint32_t>(envNumber("SNAPWARDEN_BENCH_DPIC", 10'000'000));
    ScratchFolder scratch(benchBase(), "backup-unlock-");
    if (!scratch) return 1;

    testsupport::BackupBuilder b;
    b.options.encrypted = true;
    b.options.dpIterations = dpic;
    b.options.iterations = 10'000;
    b.addFile("HomeDomain", "Library/SMS/sms.db", "x");
    b.addCatalogueRows("HomeDomain", rows, rowPath);
    const fs::path folder = b.write(scratch / "backup");
    const auto& bag = b.keyBag();

    const double unlock = bestOf(1, [&] {
        auto backup = courtleaf::IPhoneBackup::make(folder, scratch / "work");
        backup->unlock(b.options.password);
        backup->close();
    });
    const double baseline = bestOf(1, [&] {
        unsigned char first[32], key[32];
        PKCS5_PBKDF2_HMAC(bag.password.data(), static_cast<int>(bag.password.size()), bag.dpSalt->data(),
                          static_cast<int>(bag.dpSalt->size()), static_cast<int>(dpic), EVP_sha256(), 32, first);
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(first), 32, bag.salt.data(), static_cast<int>(bag.salt.size()),
                          10'000, EVP_sha1(), 32, key);
    });
    std::printf("unlock (%zu rows, DPIC %u, ITER 10000): %.3f s\n", rows, dpic, unlock);
    std::printf("PKCS5_PBKDF2_HMAC baseline:            %.3f s\n", baseline);
    std::printf("ratio unlock / baseline: %.3f (target <= 1.05)\n", unlock / baseline);
    return 0;
}
