/*
 * Checks CallHistoryReader against call-history databases built to order. Covered are a missing
 * table or column, a table holding only dates or lacking a primary key, and the row rules for
 * dates, durations, direction, participant and service. Also covered are the date window, the
 * reader's counters and its behaviour after close. failure runs calls() and returns the error
 * message, or "read" when nothing is thrown.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/readers/CallHistoryReader.h"
#include "support/CallHistoryBuilder.h"
#include "support/TempDir.h"

using namespace courtleaf;
using testsupport::CallHistoryBuilder;
using testsupport::Cell;
using platform::Date;

namespace {

// Returns the error's message, or "read" if calls() completed, so a test can compare the refusal
// text directly.
std::string failure(CallHistoryReader& reader) {
    try {
        reader.calls();
    } catch (const CallHistoryReaderError& e) {
        return e.message();
    }
    return "read";
}

TEST(CallHistoryReaderTest, Refusals) {
    testsupport::TempDir dir("calls");
    { CallHistoryBuilder b(dir / "none.storedata", {.noTable = true}); }
    { CallHistoryBuilder b(dir / "nodate.storedata", {.noDate = true}); }
    // A database without the table still opens; the refusal comes only when calls() reads it.
    EXPECT_EQ(failure(*CallHistoryReader::copying(dir / "none.storedata")),
              "Not a readable call history: no ZCALLRECORD table");
    EXPECT_EQ(failure(*CallHistoryReader::copying(dir / "nodate.storedata")),
              "Not a readable call history: no ZDATE column");
    // A missing file fails when the reader is created, and with SQLiteReaderError rather than
    // CallHistoryReaderError.
    EXPECT_THROW(CallHistoryReader::copying(dir / "missing.storedata"), SQLiteReaderError);
    EXPECT_EQ(CallHistoryReaderError::notACallHistory("x"), CallHistoryReaderError::notACallHistory("x"));
}

TEST(CallHistoryReaderTest, OnlyDateAndNoPrimaryKey) {
    testsupport::TempDir dir("calls");
    {
        CallHistoryBuilder b(dir / "only.storedata", {.onlyDate = true});
        b.add({.date = Cell::integer(470000000)});
        CallHistoryBuilder c(dir / "rowid.storedata", {.noPrimaryKey = true});
        c.add({.date = Cell::integer(5)});
        c.add({.date = Cell::integer(5)});
    }
    auto only = CallHistoryReader::copying(dir / "only.storedata");
    const auto calls = only->calls();
    ASSERT_EQ(calls.size(), 1u);
    // With only a date, a call takes its id from the row key and gets duration 0, direction
    // missed, the handle Unknown and the service Phone.
    EXPECT_EQ(calls[0], (Call{"call:1", Date{470000000}, 0, CallDirection::missed, {"Unknown", std::nullopt, false},
                              "Phone"}));
    EXPECT_EQ(only->invalidDurations(), 0);
    const auto byRow = CallHistoryReader::copying(dir / "rowid.storedata")->calls();
    ASSERT_EQ(byRow.size(), 2u);
    // Without a primary key, ids follow row order, so the two identical rows still get distinct
    // ids.
    EXPECT_EQ(byRow[0].id, "call:1");
    EXPECT_EQ(byRow[1].id, "call:2");
}

TEST(CallHistoryReaderTest, RowsDatesDurationsAndServices) {
    testsupport::TempDir dir("calls");
    {
        CallHistoryBuilder b(dir / "CallHistory.storedata");
        const auto at = [](double s) { return Cell::real(s); };
        b.add({.date = Cell::text("yesterday"), .pk = 1});                                   // skipped
        b.add({.date = Cell::integer(0), .pk = 2});                                      // skipped
        b.add({.date = at(4e9), .pk = 3});                                               // implausible: skipped
        // The date is in nanoseconds and must read as 470000000 seconds; the duration -1 is
        // invalid and becomes 0.
        b.add({.date = Cell::integer(470000000LL * 1000000000), .duration = at(-1), .pk = 4});
        // 2678400 seconds is exactly 31 days (31 × 86400) and is accepted, while 2678401 on the
        // next row is counted as invalid.
        b.add({.date = at(470000000), .duration = at(2678400), .originated = Cell::integer(1),
               .answered = Cell::integer(1), .address = Cell::text("  +447700900123 \n"), .callType = Cell::integer(1),
               .serviceProvider = Cell::text("com.apple.FaceTime"), .uniqueID = Cell::text("U1"), .pk = 5});
        // The address is only a NUL, a space and a newline, so it reads as Unknown. The empty
        // unique ID is still used, which gives the id "call:".
        b.add({.date = at(470000000), .duration = at(2678401), .answered = Cell::integer(1),
               .address = Cell::blob(std::string("\0 \n", 3)), .callType = Cell::integer(0),
               .serviceProvider = Cell::text("com.apple.FaceTime"), .uniqueID = Cell::text(""), .pk = 6});
        b.add({.date = at(470000100), .duration = Cell::text("long"), .callType = Cell::integer(8), .pk = 7});
        b.add({.date = at(470000200), .callType = Cell::integer(16), .pk = 8});
        b.add({.date = at(470000300), .serviceProvider = Cell::text("net.whatsapp.WhatsApp"), .pk = 9});
        b.add({.date = at(470000400), .serviceProvider = Cell::text("com.apple.Telephony"), .pk = 10});
        b.add({.date = at(469999999), .duration = at(3), .pk = 11});  // one second before the window
        b.add({.date = at(470000401), .duration = at(3), .pk = 12});  // one second after
    }
    auto reader = CallHistoryReader::copying(dir / "CallHistory.storedata");
    const auto names = [](const std::string& h) -> std::optional<std::string> {
        return h == "+447700900123" ? std::optional<std::string>("Ann") : std::nullopt;
    };
    // The window is inclusive at both ends, 470000000 and 470000400, so rows 11 and 12 fall one
    // second outside it.
    const auto calls = reader->calls(Date{470000000}, Date{470000400}, names);
    // Three bad dates are skipped, so seven rows lie in the window. The expectations show a row is
    // outgoing when originated, incoming when answered only, and missed otherwise. For a FaceTime
    // provider, callType 0 gives FaceTime, 1 gives Phone, 8 gives FaceTime Video and 16 gives
    // FaceTime Audio. An unknown provider is kept as written and the Telephony provider gives
    // Phone.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(reader->skippedRecords(), 3);
    EXPECT_EQ(reader->invalidDurations(), 3);  // -1, 2,678,401 and the text
    // Equal dates in row-key order: 4 (nanoseconds), 5, 6.
    EXPECT_EQ(calls[0].id, "call:4");
    EXPECT_EQ(calls[0].duration, 0);
    EXPECT_EQ(calls[1], (Call{"call:U1", Date{470000000}, 2678400, CallDirection::outgoing,
                              {"+447700900123", std::string("Ann"), false}, "Phone"}));
    EXPECT_EQ(calls[2].id, "call:");
    EXPECT_EQ(calls[2].direction, CallDirection::incoming);
    EXPECT_EQ(calls[2].participant.handle, "Unknown");
    EXPECT_EQ(calls[2].service, "FaceTime");
    EXPECT_EQ(calls[2].duration, 0);
    EXPECT_EQ(calls[3].service, "FaceTime Video");
    EXPECT_EQ(calls[4].service, "FaceTime Audio");
    EXPECT_EQ(calls[5].service, "net.whatsapp.WhatsApp");
    EXPECT_EQ(calls[6].service, "Phone");
    EXPECT_EQ(calls[6].direction, CallDirection::missed);
    // Without a window every readable row comes back: twelve rows less the three skipped.
    EXPECT_EQ(reader->calls().size(), 9u);
    reader->close();
    EXPECT_THROW(reader->calls(), SQLiteReaderError);
    // After close, reading throws, but the counters keep the values from the last successful read.
    EXPECT_EQ(reader->skippedRecords(), 3);
}

TEST(CallHistoryReaderTest, EmptyTable) {
    testsupport::TempDir dir("calls");
    { CallHistoryBuilder b(dir / "empty.storedata"); }
    // inPlace reads the file where it is, unlike copying; an empty table must give no calls and
    // zero counters.
    auto reader = CallHistoryReader::inPlace(dir / "empty.storedata");
    EXPECT_TRUE(reader->calls().empty());
    EXPECT_EQ(reader->skippedRecords(), 0);
    EXPECT_EQ(reader->invalidDurations(), 0);
}

}  // namespace
