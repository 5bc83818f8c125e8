// The iPhone address book read: 20,000 persons with phones, e-mail addresses
// and postal addresses, read by the Contacts reader (through its private copy)
// against the sqlite3 shell running the reader's SELECTs into /dev/null in the
// same run; then the same read with pictures of 300 kB for some persons, with
// the peak memory (the records carry their pictures).
//
//   SNAPWARDEN_BENCH_PERSONS   persons (default 20000)
//   SNAPWARDEN_BENCH_PICTURES  persons with a 300 kB picture (default 1000)
//   SNAPWARDEN_BENCH_ROUNDS    rounds (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR       folder to work in (default $TMPDIR, else /var/tmp)

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "support/AddressBookBuilder.h"

namespace fs = std::filesystem;
using namespace benchsupport;
using namespace vantor;

namespace {

std::string n(std::int64_t v) { return std::to_string(v); }

// Recursive CTE from 1 to count, prefixed to each INSERT … SELECT so the rows are generated inside
// SQLite.
std::string series(std::int64_t count) {
    return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + n(count) + ") ";
}

void build(const fs::path& folder, std::int64_t persons, std::int64_t pictures) {
    {
        testsupport::IPhoneAddressBookBuilder b(folder / "AddressBook.sqlitedb");
        b.db().exec("BEGIN");
        b.db().exec("INSERT INTO ABMultiValueLabel (value) VALUES ('_$!<Mobile>!$_'), ('_$!<Home>!$_'), ('_$!<Work>!$_')");
        b.db().exec("INSERT INTO ABMultiValueEntryKey (value) VALUES ('Street'), ('City'), ('ZIP'), ('Country')");
        b.db().exec(series(persons) +
                    "INSERT INTO ABPerson (ROWID, First, Last, Organization, Birthday, Note, CreationDate, ExternalUUID) "
                    "SELECT i, 'First' || i, 'Last' || i, CASE WHEN i % 5 = 0 THEN 'Org' || i END, "
                    "CASE WHEN i % 3 = 0 THEN '1987-07-14' END, 'note ' || i, 700000000 + i, 'UUID-' || i || ':ABPerson' FROM s");
        // Person i owns UIDs 4i to 4i+3: a phone and an e-mail for everyone, an empty-valued entry
        // for even persons, and a URL for every fourth. For i = 3 only UIDs 12 and 13 exist; for i
        // = 4 all of 16 to 19 exist.
        b.db().exec(series(persons) +
                    "INSERT INTO ABMultiValue (UID, record_id, property, label, value) "
                    "SELECT i * 4, i, 3, 1, '+1 555 ' || i FROM s UNION ALL SELECT i * 4 + 1, i, 4, 2, 'p' || i || '@example.com' FROM s "
                    "UNION ALL SELECT i * 4 + 2, i, 5, 3, '' FROM s WHERE i % 2 = 0 "
                    "UNION ALL SELECT i * 4 + 3, i, 22, 3, 'https://example.com/' || i FROM s WHERE i % 4 = 0");
        // The two entries go to parent 4i+2, which is the empty-valued multivalue that only even
        // persons have, so each entry always has its parent.
        b.db().exec(series(persons) +
                    "INSERT INTO ABMultiValueEntry (parent_id, key, value) SELECT i * 4 + 2, 1, i || ' Main St' FROM s WHERE i % 2 = 0 "
                    "UNION ALL SELECT i * 4 + 2, 2, 'Springfield' FROM s WHERE i % 2 = 0");
        b.db().exec("COMMIT");
        b.close();
    }
    testsupport::IPhoneImagesBuilder images(folder / "AddressBookImages.sqlitedb");
    images.db().exec("BEGIN");
    // Pictures belong to persons 7, 14, 21 and so on. Each blob is 300,002 bytes: the two fixed
    // bytes followed by 300,000 random ones.
    images.db().exec(series(pictures) +
                     "INSERT INTO ABFullSizeImage (record_id, data) SELECT i * 7, X'FFD8' || randomblob(300000) FROM s");
    images.db().exec("COMMIT");
    images.close();
}

}  // namespace

int main() {
    const std::int64_t persons = envNumber("SNAPWARDEN_BENCH_PERSONS", 20000);
    // Capping pictures at persons / 7 keeps every record_id i * 7 within the existing persons. For
    // 20,000 persons the cap is 2857, so the default of 1000 stays unchanged.
    const std::int64_t pictures = std::min(envNumber("SNAPWARDEN_BENCH_PICTURES", 1000), persons / 7);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder work(benchBase(), "snapwarden-bench-contacts-");
    if (!work) {
        std::perror("mkdtemp");
        return 1;
    }
    // The builder's memory stays out of the reader's peak.
    if (!buildInChild([&] { build(work.path(), persons, pictures); })) return 1;

    const MacTreeAccess source(VantorSource{"folder-1", VantorSourceKind::folder, "Bench", std::nullopt,
                                            work.path().native(), false, std::nullopt},
                               work.path(), 60, false);
    const StoreFile file{work / "AddressBook.sqlitedb", "AddressBook.sqlitedb", false};
    const ContactsModule module;
    RunControl control;
    std::size_t records = 0;
    // This read passes false as its fourth argument; the picture read below passes true and counts
    // the records that carry a photo.
    const double read = bestOf(rounds, [&] { records = module.read(source, {file}, control, false, std::nullopt).size(); });

    // The same three SELECTs as the reader, in one semicolon-separated argument run by one shell
    // process.
    const std::string selects =
        "SELECT e.parent_id AS pid, k.value AS k, e.value AS v FROM ABMultiValueEntry e JOIN ABMultiValueEntryKey k ON "
        "k.ROWID = e.key ORDER BY e.parent_id, e.key; SELECT m.UID AS uid, m.record_id AS rid, m.property AS prop, "
        "l.value AS label, m.value AS value FROM ABMultiValue m LEFT JOIN ABMultiValueLabel l ON l.ROWID = m.label "
        "ORDER BY m.record_id, m.UID; SELECT ROWID AS rid, First, Last, Middle, Organization, Department, JobTitle, "
        "Nickname, Prefix, Suffix, Birthday, Note, CreationDate, ExternalUUID FROM ABPerson ORDER BY ROWID;";
    double shell = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const ToolRun run = timeTool({"sqlite3", "-bail", "-readonly", file.url.string(), ".output /dev/null", selects},
                                     ToolOutput::discard);
        if (!run.ok()) {
            std::fprintf(stderr, "sqlite3 shell failed\n");
            return 1;
        }
        shell = std::min(shell, run.seconds);
    }
    std::printf("address book: %lld persons, %zu records read\n", static_cast<long long>(persons), records);
    std::printf("contacts read: %.3f s   sqlite3 shell, same SELECTs: %.3f s   ratio: %.2f (target <= 1.5)\n", read,
                shell, read / shell);

    std::size_t withPictures = 0;
    // A single round is enough here, because its purpose is the peak memory; a single round also
    // keeps withPictures from being counted more than once.
    const double photos = bestOf(1, [&] {
        for (const auto& record : module.read(source, {file}, control, true, std::nullopt))
            if (record.photo) ++withPictures;
    });
    // peakKiB is read after both reads, so the peak printed here covers the earlier read without
    // pictures as well.
    std::printf("with pictures: %zu records with a 300 kB picture read in %.3f s; peak memory %.1f MiB\n", withPictures,
                photos, static_cast<double>(peakKiB()) / 1024.0);
    return 0;
}
