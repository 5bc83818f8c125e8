// The call history reader and this Mac's contacts against the sqlite3 shell
// running the same SQL over the same files, in the same run.
//
// 1. calls(from:to:displayName:) on many calls (target <= 2x the shell's SELECT).
// 2. MacContacts.load on an address book of many contacts (target <= 2x the
//    shell running its three queries).
//
//   SNAPWARDEN_BENCH_CALLS     calls (default 200,000)
//   SNAPWARDEN_BENCH_CONTACTS  contacts (default 50,000)

#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "exhibit-engine/readers/CallHistoryReader.h"
#include "exhibit-engine/readers/MacContacts.h"
#include "support/CallHistoryBuilder.h"
#include "support/MacAddressBookBuilder.h"

using namespace benchsupport;
using testsupport::Cell;

namespace {

// Runs sqlite3 read-only with its output sent to /dev/null. Each statement is a separate argument
// with a semicolon appended, so all of them run in one shell process. Returns the seconds that
// timeTool measured.
double shell(const std::filesystem::path& db, const std::vector<std::string>& statements) {
    std::vector<std::string> argv = {"sqlite3", "-readonly", db.string(), ".output /dev/null"};
    for (const auto& s : statements) argv.push_back(s + ";");
    return timeTool(argv, ToolOutput::discard).seconds;
}

}  // namespace

int main() {
    const std::int64_t callCount = envNumber("SNAPWARDEN_BENCH_CALLS", 200000);
    const std::int64_t contactCount = envNumber("SNAPWARDEN_BENCH_CONTACTS", 50000);
    // If the scratch folder cannot be made, the run exits with 1 without printing anything.
    ScratchFolder dir(benchBase(), "calls-bench-");
    if (!dir) return 1;
    {
        testsupport::CallHistoryBuilder b(dir / "CallHistory.storedata");
        b.fixture().exec("BEGIN");
        // Worked call for i = 1234: date 600014040.0, duration 34, originated 0, answered 1 (1234
        // % 3 = 1), address +447700910234, callType 1. Every fifth call has type 8. Addresses
        // repeat every 5000 calls and dates every 1000.
        for (std::int64_t i = 0; i < callCount; ++i)
            b.add({.date = Cell::real(600000000.0 + static_cast<double>(i % 1000) * 60),
                   .duration = Cell::real(static_cast<double>(i % 600)),
                   .originated = Cell::integer(i % 2), .answered = Cell::integer(i % 3 ? 1 : 0),
                   .address = Cell::text("+4477009" + std::to_string(10000 + i % 5000)),
                   .callType = Cell::integer(i % 5 ? 1 : 8),
                   .serviceProvider = Cell::text("com.apple.Telephony"),
                   .uniqueID = Cell::text("U-" + std::to_string(i))});
        b.fixture().exec("COMMIT");
    }
    // The reader is opened once, outside the timing, so each of the three timed rounds measures
    // calls() alone.
    auto reader = courtleaf::CallHistoryReader::inPlace(dir / "CallHistory.storedata");
    std::size_t n = 0;
    const double ours = bestOf(3, [&] { n = reader->calls().size(); });
    const std::string sql = "SELECT c.Z_PK AS pk, c.ZUNIQUE_ID, c.ZDATE, c.ZDURATION, c.ZORIGINATED, c.ZANSWERED, "
                            "c.ZADDRESS, c.ZCALLTYPE, c.ZSERVICE_PROVIDER FROM ZCALLRECORD c";
    // Best of two shell runs, against the best of three rounds of ours.
    const double baseline = std::min(shell(dir / "CallHistory.storedata", {sql}), shell(dir / "CallHistory.storedata", {sql}));
    std::printf("calls() on %zu calls: %.3f s; shell %.3f s; ratio %.2fx (target <= 2x)\n", n, ours, baseline,
                ours / baseline);

    const std::filesystem::path folder = dir / "AddressBook";
    {
        testsupport::MacAddressBookBuilder book(folder / "AddressBook-v22.abcddb");
        book.fixture().exec("BEGIN");
        for (std::int64_t i = 0; i < contactCount; ++i) {
            // Each contact gets one phone number and one e-mail address, attached through the
            // primary key that addRecord returns.
            const auto pk = book.addRecord("First" + std::to_string(i), "Last", std::nullopt);
            book.addPhone(pk, "+44 7700 " + std::to_string(100000 + i));
            book.addEmail(pk, "person" + std::to_string(i) + "@example.com");
        }
        book.fixture().exec("COMMIT");
    }
    std::size_t names = 0;
    // Only the size of names is kept, and it is printed as keys next to the number of contacts
    // that were built.
    const double load = bestOf(3, [&] { names = courtleaf::MacContacts::load(folder, std::nullopt).names.size(); });
    // All three queries run in one shell process, and the faster of two such runs is the baseline.
    const double loadBaseline = std::min(
        shell(folder / "AddressBook-v22.abcddb",
              {"SELECT r.Z_PK AS pk, r.ZFIRSTNAME, r.ZLASTNAME, r.ZORGANIZATION FROM ZABCDRECORD r",
               "SELECT ZOWNER AS owner, ZFULLNUMBER AS value FROM ZABCDPHONENUMBER ORDER BY Z_PK",
               "SELECT ZOWNER AS owner, ZADDRESS AS value FROM ZABCDEMAILADDRESS ORDER BY Z_PK"}),
        shell(folder / "AddressBook-v22.abcddb",
              {"SELECT r.Z_PK AS pk, r.ZFIRSTNAME, r.ZLASTNAME, r.ZORGANIZATION FROM ZABCDRECORD r",
               "SELECT ZOWNER AS owner, ZFULLNUMBER AS value FROM ZABCDPHONENUMBER ORDER BY Z_PK",
               "SELECT ZOWNER AS owner, ZADDRESS AS value FROM ZABCDEMAILADDRESS ORDER BY Z_PK"}));
    std::printf("MacContacts.load of %lld contacts (%zu keys): %.3f s; shell %.3f s; ratio %.2fx (target <= 2x)\n",
                static_cast<long long>(contactCount), names, load, loadBaseline, load / loadBaseline);
    return 0;
}
