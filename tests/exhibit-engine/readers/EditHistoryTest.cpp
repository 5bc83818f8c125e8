/*
 * Checks how MessagesDatabase turns a message's summary property list into earlier versions. The
 * ec dictionary holds parts, and each part is a list of entries with a text t and an optional date
 * d. Parts are ordered by editKeyPrecedes and each readable entry becomes a MessageVersion. A
 * part's last entry is dropped when it equals the current text. The tests cover binary and XML
 * lists, lists written by python3's plistlib, malformed input, and the column read through a built
 * database.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "exhibit-engine/readers/MessagesDatabase.h"
#include "support/MessagesDatabaseBuilder.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"
#include "support/TypedStreamBuilder.h"

using namespace courtleaf;
namespace pl = testsupport::plist;
namespace ts = testsupport::typedstream;
using platform::Date;
using Versions = std::vector<MessageVersion>;

namespace {

// Passes the string's bytes as an unsigned byte span, the form editHistory takes.
Versions history(const std::string& blob, const std::string& current) {
    return MessagesDatabase::editHistory({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()}, current);
}

// Builds one version entry: a dictionary with the text under t and, only when given, the date
// under d.
pl::Value entry(pl::Value text, std::optional<pl::Value> date = std::nullopt) {
    std::vector<std::pair<std::string, pl::Value>> fields = {{"t", std::move(text)}};
    if (date) fields.emplace_back("d", std::move(*date));
    return pl::dict(std::move(fields));
}

// Wraps the parts under ec beside otr and ep entries, so the reader must find ec among other keys.
pl::Value summary(std::vector<std::pair<std::string, pl::Value>> parts) {
    return pl::dict({{"otr", pl::dict({})}, {"ec", pl::dict(std::move(parts))}, {"ep", pl::array({pl::integer(0)})}});
}

TEST(EditHistoryTest, PartsVersionsAndDates) {
    const pl::Value value = summary({
        {"10", pl::array({entry(pl::str("ten"))})},
        {"2", pl::array({entry(pl::data(ts::attributedString("two, first")), pl::integer(470000000)),
                         entry(pl::str("two, now"), pl::integer(470000100LL * 1000000000))})},
        {"x", pl::array({entry(pl::str("x-part"), pl::date(470000200))})},
        {"1", pl::array({entry(pl::str("one"), pl::integer(0)), entry(pl::str("same"), pl::real(4e9)),
                         entry(pl::data("unreadable")), entry(pl::str("one \uFFFC later"), pl::real(470000300.5))})},
        {"bad", pl::array({pl::str("not a dictionary"), entry(pl::str("dropped"))})},
        {"y", pl::str("not a list")},
    });
    for (const std::string& blob : {pl::toBinaryPlist(value), pl::toXMLPlist(value)}) {
        const Versions v = history(blob, "two, now");
        // Parts come in key order 1, 2, 10, x. The integer 0 and the real 4e9 dates are dropped
        // but their texts kept, the unreadable data entry vanishes, and U+FFFC is removed. The
        // last "two, now" equals the current text and is left out. The whole "bad" part is dropped
        // because one element is not a dictionary, and "y" is ignored because it is not a list.
        const Versions expected = {{std::nullopt, "one"},
                                   {std::nullopt, "same"},
                                   {Date{470000300.5}, "one  later"},
                                   {Date{470000000}, "two, first"},
                                   {std::nullopt, "ten"},
                                   {Date{470000200}, "x-part"}};
        EXPECT_EQ(v, expected);
    }
    // Only the last version of a part is compared with the current text.
    const pl::Value twice = summary({{"0", pl::array({entry(pl::str("a")), entry(pl::str("b")), entry(pl::str("a"))})}});
    EXPECT_EQ(history(pl::toBinaryPlist(twice), "a"), (Versions{{std::nullopt, "a"}, {std::nullopt, "b"}}));
    // When the current text differs, all three entries are versions, duplicates included.
    EXPECT_EQ(history(pl::toBinaryPlist(twice), "other").size(), 3u);
}

TEST(EditHistoryTest, UnreadableInput) {
    EXPECT_TRUE(history("", "").empty());
    EXPECT_TRUE(history("not a plist", "").empty());
    EXPECT_TRUE(history(pl::toBinaryPlist(pl::dict({})), "").empty());
    EXPECT_TRUE(history(pl::toBinaryPlist(pl::array({})), "").empty());
    EXPECT_TRUE(history(pl::toBinaryPlist(pl::dict({{"ec", pl::array({})}})), "").empty());
    EXPECT_TRUE(history(pl::toBinaryPlist(pl::dict({{"other", pl::integer(1)}})), "").empty());
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"d", pl::integer(1)}})), std::nullopt);
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::integer(1)}})), std::nullopt);
    // Empty data is not a readable archive, so no version is made, while an empty string gives a
    // version with empty text.
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::data("")}})), std::nullopt);
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::str("")}})), (MessageVersion{std::nullopt, ""}));
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::str("a")}, {"d", pl::date(4e9)}})),
              (MessageVersion{std::nullopt, "a"}));
    // A negative date is kept as it is, unlike 0 or 4e9.
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::str("a")}, {"d", pl::integer(-978307200)}})),
              (MessageVersion{Date{-978307200}, "a"}));
    // Seconds and the same moment in nanoseconds give one date.
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::str("a")}, {"d", pl::integer(470000000LL * 1000000000)}})),
              (MessageVersion{Date{470000000}, "a"}));
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::str("a")}, {"d", pl::real(470000000.0)}})),
              (MessageVersion{Date{470000000}, "a"}));
    EXPECT_EQ(MessagesDatabase::editVersion(pl::dict({{"t", pl::str("a")}, {"d", pl::date(470000000)}})),
              (MessageVersion{Date{470000000}, "a"}));
}

TEST(EditHistoryTest, KeyOrder) {
    // The expectations show that numeric keys compare as numbers (2 before 10) and come before
    // other keys, and other keys compare as strings. Equal values fall back to string order, so +5
    // precedes 5 but not the reverse. Twenty nines overflow 64 bits and count as non-numeric, so
    // they sort after 1, while both 64-bit extremes stay numeric. 1a is not numeric and sorts
    // before z.
    struct Case {
        const char* a;
        const char* b;
        bool precedes;
    } cases[] = {{"2", "10", true},  {"10", "2", false}, {"10", "x", true},   {"x", "y", true},
                 {"", "0", false},   {"-1", "0", true},  {"+5", "5", true},   {"5", "+5", false},
                 {"99999999999999999999", "1", false},   {"9223372036854775807", "x", true},
                 {"-9223372036854775808", "-1", true},   {"1a", "z", true}};
    for (const Case& c : cases) EXPECT_EQ(MessagesDatabase::editKeyPrecedes(c.a, c.b), c.precedes) << c.a << " " << c.b;
}

// A property list written by python3's own plistlib, binary and XML.
TEST(EditHistoryTest, PythonWrittenPropertyLists) {
    testsupport::TempDir dir("plistlib");
    const std::string body = ts::attributedString("archived first");
    std::string hex;
    // Hex-encodes the archive, two lower-case digits per byte, so it can be passed to python3 on
    // the command line.
    for (unsigned char c : body) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
        const auto path = dir / (std::string(format) + ".plist");
        const std::string command =
            "python3 -c \"import plistlib,sys,datetime; "
            "d={'ec':{'1':[{'t':'part one','d':470000000}],"
            "'0':[{'t':bytes.fromhex(sys.argv[2]),'d':datetime.datetime(2015,11,23,19,46,40)},"
            "{'t':'current','d':470000100000000000}]}}; "
            "open(sys.argv[1],'wb').write(plistlib.dumps(d, fmt=plistlib." +
            std::string(format) + "))\" " + path.string() + " " + hex;
        // A non-zero status means python3 or plistlib failed and no file was written.
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Versions v = history(testsupport::readFile(path), "current");
        // Part 0 sorts first. Its last entry equals the current text and is dropped, which leaves
        // the archived version and part 1.
        ASSERT_EQ(v.size(), 2u) << format;
        EXPECT_EQ(v[0].text, "archived first");
        EXPECT_EQ(v[0].date, Date{470000800});  // 2015-11-23 19:46:40 UTC (plistlib writes naive times as UTC)
        EXPECT_EQ(v[1], (MessageVersion{Date{470000000}, "part one"}));
    }
}

// Through the database: the message_summary_info column of a modern database.
TEST(EditHistoryTest, FromTheDatabase) {
    testsupport::TempDir dir("edits");
    {
        testsupport::MessagesDatabaseBuilder b(dir / "chat.db");
        const auto chat = b.addChat({.guid = "c"});
        // The summary's last entry, "second", equals the message text, so only "first" should
        // become a previous version.
        const std::string info = pl::toBinaryPlist(
            summary({{"0", pl::array({entry(pl::str("first"), pl::integer(470000000)), entry(pl::str("second"))})}}));
        b.addMessage(chat, {.guid = "m", .attributedBody = ts::attributedString("second"), .date = testsupport::Cell::integer(1),
                            .dateEdited = testsupport::Cell::integer(470000050), .messageSummaryInfo = info});
    }
    auto db = MessagesDatabase::copying(dir / "chat.db");
    const auto records = db->messages(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "second");
    // The edited date on the row is what marks the message as edited.
    EXPECT_TRUE(records[0].isEdited());
    EXPECT_EQ(records[0].previousVersions, (Versions{{Date{470000000}, "first"}}));
}

}  // namespace
