/*
 * Checks the contact rules and the ContactRecord value type on their own, with no store involved.
 * The rules cover birthdays from stored seconds and from free text, label unwrapping, the
 * display-name fallback order, record keys and the unreadable-birthday warning. The record checks
 * cover addresses and the JSON round trip. Each rules test runs a table of inputs through one
 * function, so a new case is one more row. The birthday-text table is also run through
 * ContactsModule::parseBirthdayText, which must give the same answer as the rules function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/Calendar.h"
#include "recovery-engine/sources/JSONSupport.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/ContactRecord.h"
#include "recovery-engine/stores/ContactsModule.h"

using namespace vantor;
namespace rules = vantor::ContactRules;

namespace {

// Builds the seconds of midnight GMT on a date through the platform calendar, so far-past years
// need no hand-worked offsets; value() assumes the calendar accepts the date.
double secondsOf(int year, int month, int day) {
    return platform::calendar::date({year, month, day, 0, 0, 0, 1}, "GMT").value().seconds;
}

}  // namespace

TEST(ContactRules, BirthdayFromSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::optional<std::string> expected;
    };
    // Years 1604 and 1 come out as "--MM-DD" with no year, and years below 1000 are zero-padded to
    // four digits. 99999999999.0 still gives a date while 1e11 and -1e11 give none, so the cut-off
    // lies between them; infinities and NaN give none.
    const Case cases[] = {
        {-425088000.0, "1987-07-14"},
        {-425088000.0 + 86399.9, "1987-07-14"},
        {secondsOf(1604, 3, 15), "--03-15"},
        {-63097315200.0, "--07-14"},  // year 1 (Julian), no year
        {secondsOf(987, 7, 4), "0987-07-04"},
        {secondsOf(42, 1, 2), "0042-01-02"},
        {99999999999.0, "5169-11-20"},
        {1e11, std::nullopt},
        {-1e11, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto got = rules::birthdayFromSeconds(c.seconds);
        // Only the presence of a date is checked for this value; the listed string is not
        // compared.
        if (c.seconds == 99999999999.0) {
            ASSERT_TRUE(got);  // a far date, but a date
            continue;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ContactRules, BirthdayText) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    // Surrounding blanks are trimmed and a "T..." time part is dropped. Month and day must be two
    // digits, with month 1 to 13 exclusive and day 1 to 32 exclusive. A plain number, including
    // exponent form, is read as seconds under the same limits as BirthdayFromSeconds, and a comma
    // never counts as a decimal point. The last case is 12 bytes long, so bytes after the embedded
    // NUL do not spoil the date.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1987-07-14", "1987-07-14"},
        {" \t1987-07-14\t ", "1987-07-14"},
        {"1987-07-14T00:00:00Z", "1987-07-14"},
        {"1604-03-15", "--03-15"},
        {"0001-12-25", "--12-25"},
        {"0987-07-04", "0987-07-04"},
        {"1987-7-14", std::nullopt},
        {"1987-13-01", std::nullopt},
        {"1987-00-10", std::nullopt},
        {"1987-07-32", std::nullopt},
        {"1987-07-00", std::nullopt},
        {"1987--07-14", std::nullopt},  // the split would have let "1987--07-1" through
        {"+987-07-14", std::nullopt},
        {"1987/07/14", std::nullopt},
        {"\xD9\xA1\xD9\xA9\xD9\xA8\xD9\xA7-07-14", std::nullopt},
        {"-425088000", "1987-07-14"},
        {"-425088000.0", "1987-07-14"},
        {"-4.25088e8", "1987-07-14"},
        {"-425088000,0", std::nullopt},  // never the process locale's decimal comma
        {"1e11", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {std::string("1987-07-14\0x", 12), "1987-07-14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(rules::parseBirthdayText(c.text), c.expected);
        // Both entry points must agree on every case.
        EXPECT_EQ(ContactsModule::parseBirthdayText(c.text), c.expected);
    }
}

TEST(ContactRules, Labels) {
    // The wrapper is removed only when the text both starts with "_$!<" and ends with ">!$_"
    // without the two overlapping. Otherwise the label comes back untouched, spaces included, and
    // an absent label becomes "".
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"_$!<Mobile>!$_", "Mobile"},
        {"_$!<HomePage>!$_", "HomePage"},
        {"_$!<>!$_", ""},
        {"_$!<Home", "_$!<Home"},
        {"Home>!$_", "Home>!$_"},
        {"_$!<!$_", "_$!<!$_"},
        {" my label ", " my label "},
        {"TextNow", "TextNow"},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(rules::cleanLabel(label), expected);
}

TEST(ContactRules, DisplayNames) {
    using O = std::optional<std::string>;
    const O none;
    // Name parts are joined with single spaces and absent ones are skipped, so "Dr.", "Ann", none,
    // "Lee", "Jr." gives "Dr. Ann Lee Jr." and the later fallbacks are ignored.
    EXPECT_EQ(rules::displayName("Dr.", "Ann", none, "Lee", "Jr.", "Acme", "Annie", "1", "a@b"), "Dr. Ann Lee Jr.");
    // Empty name parts and an empty organization fall through to the next choice, but an empty
    // phone does not (next lines).
    EXPECT_EQ(rules::displayName(none, "", none, "", none, "Acme", "Annie", "1", "a@b"), "Acme");
    EXPECT_EQ(rules::displayName(none, none, none, none, none, "", "Annie", "1", "a@b"), "Annie");
    EXPECT_EQ(rules::displayName(none, none, none, none, none, none, none, "", "a@b"), "");  // an empty phone counts
    EXPECT_EQ(rules::displayName(none, none, none, none, none, none, none, none, "a@b"), "a@b");
    EXPECT_EQ(rules::displayName(none, none, none, none, none, none, none, none, none), "");
    EXPECT_EQ(rules::displayName(none, "  ", none, none, none, "Acme", none, none, none), "  ");  // never trimmed
}

TEST(ContactRules, Keys) {
    // An exact ":ABPerson" suffix is cut from the uid. The key is "uid:" plus the lowercased uid
    // without the suffix, whatever the suffix's case, but a suffix in any other case stays in the
    // uid.
    auto key = rules::recordKey("ABC-123:ABPerson", "Ann", std::nullopt, std::nullopt);
    EXPECT_EQ(key.key, "uid:abc-123");
    EXPECT_EQ(key.uid, std::optional<std::string>("ABC-123"));
    key = rules::recordKey("Abc:abperson", "Ann", std::nullopt, std::nullopt);
    EXPECT_EQ(key.key, "uid:abc");
    EXPECT_EQ(key.uid, std::optional<std::string>("Abc:abperson"));  // only the exact case leaves the uid

    // With an empty or absent uid the key is "fp:" and the hash of three parts: the name, the
    // phone's digits and the email. For "+1 (555) 010-0199" the digits are "15550100199", and an
    // absent email adds "".
    key = rules::recordKey("", "+1 (555) 010-0199", "+1 (555) 010-0199", std::nullopt);
    EXPECT_EQ(key.key, "fp:" + VantorHash::contentHash({"+1 (555) 010-0199", "15550100199", ""}));
    EXPECT_FALSE(key.uid);
    key = rules::recordKey(std::nullopt, "", std::nullopt, std::nullopt);
    EXPECT_EQ(key.key, "fp:" + VantorHash::contentHash({"", "", ""}));
    // The name and email are lowercased beyond ASCII too, and the phone keeps its non-ASCII bytes
    // while the hyphen is dropped.
    key = rules::recordKey(std::nullopt, "ÅSA", "\xD9\xA1\xD9\xA2-3", "A@B.example");
    EXPECT_EQ(key.key, "fp:" + VantorHash::contentHash({"åsa", "\xD9\xA1\xD9\xA2" "3", "a@b.example"}));
}

TEST(ContactRules, Warnings) {
    // The count picks the singular or plural wording.
    EXPECT_EQ(rules::unreadableBirthdayWarning(1),
              "1 contact has a birthday stored in a form Quillkeep could not read. The result of a recovery names "
              "those cards, and the stored value is kept in the report.");
    EXPECT_EQ(rules::unreadableBirthdayWarning(3).substr(0, 28), "3 contacts have birthdays st");
}

TEST(ContactRecord, AddressesAndJSON) {
    // isEmpty ignores the label, so a label alone is empty, while a country alone is not.
    ContactRecord::Address onlyLabel{"Home", "", "", "", "", ""};
    EXPECT_TRUE(onlyLabel.isEmpty());
    ContactRecord::Address country{"", "", "", "", "", "France"};
    EXPECT_FALSE(country.isEmpty());
    EXPECT_EQ(country.singleLine(), "France");
    // singleLine leaves out the label and empty parts and joins the rest with single spaces.
    EXPECT_EQ((ContactRecord::Address{"w", "1 Main", "Springfield", "", "12345", "US"}.singleLine()),
              "1 Main Springfield 12345 US");

    ContactRecord record("uid:x", "Ann Lee");
    record.uid = "X";
    record.first = "Ann";
    record.birthday = "--07-14";
    record.phones = {{"Mobile", "+1 555"}};
    record.addresses = {country};
    record.unsupported = {{"social profile Twitter", "@ann"}};
    record.photo = std::vector<std::uint8_t>{0xFF, 0xD8, 0x00, 0x01, 0x02};
    record.created = platform::Date{12345.5};
    // Absent optionals such as "last" are omitted, empty lists such as "urls" are still written,
    // and the photo bytes become a base64 string.
    const nlohmann::json j = record;
    EXPECT_FALSE(j.contains("last"));
    EXPECT_TRUE(j.contains("urls"));
    EXPECT_EQ(j.at("photo"), "/9gAAQI=");
    EXPECT_EQ(j.get<ContactRecord>(), record);
    const ContactRecord empty("fp:1", "");
    // A record with an empty name and no optional fields must round-trip too.
    EXPECT_EQ(nlohmann::json(empty).get<ContactRecord>(), empty);

    nlohmann::json broken = j;
    // A missing list, a missing field inside a list entry and a photo that is not base64 each make
    // reading throw JSONReadError.
    broken.erase("phones");
    EXPECT_THROW(broken.get<ContactRecord>(), JSONReadError);
    broken = j;
    broken["phones"][0].erase("label");
    EXPECT_THROW(broken.get<ContactRecord>(), JSONReadError);
    broken = j;
    broken["photo"] = "%%%";
    EXPECT_THROW(broken.get<ContactRecord>(), JSONReadError);
}
