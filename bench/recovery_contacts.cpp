// A contacts recovery (the combined vCard file plus one card per contact in
// "Single cards", every file journalled) against a plain loop that writes the
// same bytes to the same names without a journal, in the same run. Prints
// both times and their ratio (target: at most 2).
//
//   SNAPWARDEN_BENCH_CONTACTS  number of contacts (default 10,000)
//   SNAPWARDEN_BENCH_ROUNDS    rounds of both (default 3; the best counts)
//   SNAPWARDEN_BENCH_DIR       folder to work in (default $TMPDIR, else /var/tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/BenchSupport.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoveryText.h"
#include "recovery-engine/recovery/VCardWriter.h"

namespace fs = std::filesystem;
using namespace benchsupport;

int main() {
    const int count = int(envNumber("SNAPWARDEN_BENCH_CONTACTS", 10000));
    const int rounds = int(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    const ScratchFolder scratch(benchBase(), "recovery-contacts-bench-");
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    std::vector<vantor::VCardWriter::Contact> contacts(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto& c = contacts[static_cast<std::size_t>(i)];
        c.first = "Person";
        c.last = "Number " + std::to_string(i);
        c.displayName = *c.first + " " + *c.last;
        c.organization = "Example, Inc";
        c.phones = {{"mobile", "+1 555 " + std::to_string(1000000 + i)}, {"Boat", "+1 555 0100"}};
        c.emails = {{"home", "person" + std::to_string(i) + "@example.com"}};
        c.note = "Met at the conference; likes long notes that have to be folded across several lines of the card.";
        c.uid = "UID-" + std::to_string(i);
    }
    const vantor::VCardWriter writer(vantor::VCardWriter::Version::v3, true);

    // The baseline's bytes and names, made before timing.
    std::vector<std::pair<std::string, std::string>> plainFiles;
    plainFiles.emplace_back("Recovered Contacts.vcf", writer.data(contacts));
    for (const auto& c : contacts)
        plainFiles.emplace_back("Single cards/" + vantor::RecoveryText::safeFileName(c.displayName, "Contact", 100, 200) + ".vcf",
                                writer.data({c}));

    double bestWriter = 1e300, bestPlain = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const fs::path plainDir = scratch.path() / ("plain-" + std::to_string(round));
        fs::create_directories(plainDir / "Single cards");
        auto start = Clock::now();
        for (const auto& [name, bytes] : plainFiles) {
            const int fd = ::open((plainDir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
                std::perror("plain write");
                return 1;
            }
            ::close(fd);
        }
        bestPlain = std::min(bestPlain, secondsSince(start));

        start = Clock::now();
        vantor::RecoveryJournal::begin(scratch.path() / "journal");
        const vantor::RecoveryFolder folder(scratch.path() / ("writer-" + std::to_string(round)), "/nonexistent-home");
        vantor::RunControl control;
        (void)writer.recoverContacts(contacts, folder, "Recovered Contacts", true, control);
        vantor::RecoveryJournal::finish();
        bestWriter = std::min(bestWriter, secondsSince(start));
    }
    std::printf("%d contacts, combined file and single cards: plain loop %.3f s, vCard writer %.3f s\n", count,
                bestPlain, bestWriter);
    std::printf("ratio %.2f (target <= 2.00)\n", bestWriter / bestPlain);
    return 0;
}
