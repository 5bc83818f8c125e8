/*
 * Checks the text helpers used when writing exhibits: byte sizes, durations, attachment counts,
 * source phrases and service names; zone offsets and timestamps for instants built with ICU; and
 * page dimensions, page-size names and script or emoji tests on strings. Each check feeds a fixed
 * input and compares the whole output string, so any change of wording or rounding in the helpers
 * fails here. The first test switches the numeric locale before formatting, so a locale-dependent
 * decimal separator would show up in the size texts.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/DocumentTexts.h"

using namespace courtleaf;
using namespace courtleaf::DocumentTexts;

TEST(DocumentTexts, SizesDurationsAndCounts) {
    // A decimal comma in the C locale must not reach the texts.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // Sizes below 1000 stay in bytes, including 1 and negative values; from 1000 up they are
    // divided by powers of 1000 with one decimal. 999950 bytes is 999.95 KB, which rounds to
    // 1000.0 KB rather than moving up to MB, and GB is the largest unit, so 5000000000000 bytes
    // reads 5000.0 GB.
    const std::pair<std::optional<std::int64_t>, const char*> sizes[] = {
        {std::nullopt, "size unknown"}, {1, "1 bytes"},     {-5, "-5 bytes"},       {999, "999 bytes"},
        {1000, "1.0 KB"},               {1500, "1.5 KB"},   {999950, "1000.0 KB"},  {2500000, "2.5 MB"},
        {1000000000, "1.0 GB"},         {5000000000000, "5000.0 GB"},
    };
    for (const auto& [bytes, expected] : sizes) EXPECT_EQ(byteSizeText(bytes), expected);
    // Durations round to the nearest second with halves going up: 59.4 gives 0:59, 59.5 gives 1:00
    // and 0.5 gives 0:01. Negative values become 0:00, while NaN, infinity and a value as large as
    // 400000000 seconds read unknown. Hours appear only from 3600 on, so 3725 seconds is 1:02:05.
    const std::pair<double, const char*> durations[] = {
        {std::nan(""), "unknown"}, {std::numeric_limits<double>::infinity(), "unknown"}, {400000000, "unknown"},
        {-5, "0:00"},              {59.4, "0:59"},  {59.5, "1:00"},  {3600, "1:00:00"},  {3725, "1:02:05"},
        {0.5, "0:01"},             {-0.5, "0:00"},
    };
    // The seconds are streamed after the check so a failure names the input that produced it.
    for (const auto& [seconds, expected] : durations) EXPECT_EQ(durationText(seconds), expected) << seconds;
    // previous is non-null only when the switch above succeeded, so the locale is set back only
    // when it was changed.
    if (previous) std::setlocale(LC_NUMERIC, "C");

    // The arguments are the total, the count not available in the source and the count redacted;
    // exported is what remains, so 7 - 2 - 1 gives 4. With 2, 2 and 1 the remainder would be -1
    // and the text says 0 exported, and a total of one takes the singular word.
    EXPECT_EQ(attachmentSummary(0, 0, 0), "0 attachments");
    EXPECT_EQ(attachmentSummary(1, 0, 0), "1 attachment: 1 exported");
    EXPECT_EQ(attachmentSummary(7, 2, 1), "7 attachments: 4 exported, 2 not available in source, 1 redacted (not exported)");
    EXPECT_EQ(attachmentSummary(2, 2, 1), "2 attachments: 0 exported, 2 not available in source, 1 redacted (not exported)");

    // An empty list gives a generic phrase; a kind listed twice is named once, in first-seen
    // order, and the names are joined with "and".
    EXPECT_EQ(sourcesPhrase({}), "another source");
    EXPECT_EQ(sourcesPhrase({SourceKind::whatsAppMac, SourceKind::iPhoneBackup, SourceKind::whatsAppMac}),
              "WhatsApp for Mac and the iPhone backup");
    EXPECT_EQ(sourcesPhrase({SourceKind::macMessages, SourceKind::whatsAppExport, SourceKind::whatsAppBackup}),
              "Messages on this Mac and the WhatsApp export file and WhatsApp in the iPhone backup");

    // Each line is the service's display name followed by its message count; the unknown service
    // reads "Unknown service" in these lines while serviceName alone gives "Unknown".
    std::map<Service, std::vector<Message>> groups{{Service::iMessage, std::vector<Message>(12)},
                                                   {Service::unknown, std::vector<Message>(1)}};
    EXPECT_EQ(serviceCountLines(groups), (std::vector<std::string>{"iMessage 12", "Unknown service 1"}));
    EXPECT_EQ(serviceName(Service::unknown), "Unknown");
    EXPECT_EQ(serviceName(Service::rcs), "RCS");
}

TEST(DocumentTexts, ZonesAndTimestamps) {
    const ZoneRef berlin = ZoneRef::named("Europe/Berlin");
    // Instants come from bundletest::wallClock, so the offsets checked here follow ICU's rules for
    // the zone: Berlin is 3600 seconds ahead in January and 7200 in July.
    const platform::Date winter = bundletest::wallClock("Europe/Berlin", 2024, 1, 15, 12, 0, 0);
    const platform::Date summer = bundletest::wallClock("Europe/Berlin", 2024, 7, 15, 12, 0, 0);
    EXPECT_EQ(offsetAt(winter, berlin), 3600);
    EXPECT_EQ(offsetAt(summer, berlin), 7200);
    // zoneText takes the offsets that occur in the export: none gives the bare zone name, one adds
    // it in parentheses, and several are listed with a note that each time shows its own offset,
    // with commas and a final "and" for three.
    EXPECT_EQ(zoneText({}, berlin), "Europe/Berlin");
    EXPECT_EQ(zoneText({offsetAt(winter, berlin)}, berlin), "Europe/Berlin (UTC+01:00)");
    EXPECT_EQ(zoneText({3600, 7200}, berlin),
              "Europe/Berlin (UTC+01:00 and UTC+02:00 occur in this export; each time shows its own zone)");
    const ZoneRef stJohns = ZoneRef::named("America/St_Johns");
    const platform::Date newfoundlandSummer = bundletest::wallClock("America/St_Johns", 2024, 7, 1, 9, 0, 0);
    // St. John's has a half-hour offset, -2:30 in July and -3:30 in January; -12600 seconds is
    // -3.5 hours, and a zero offset still prints with a plus sign.
    EXPECT_EQ(offsetText(offsetAt(newfoundlandSummer, stJohns)), "UTC-02:30");
    EXPECT_EQ(offsetText(offsetAt(bundletest::wallClock("America/St_Johns", 2024, 1, 10, 9, 0, 0), stJohns)), "UTC-03:30");
    EXPECT_EQ(offsetText(-12600), "UTC-03:30");
    EXPECT_EQ(offsetText(0), "UTC+00:00");
    EXPECT_EQ(zoneText({-12600, 0, 19800}, stJohns),
              "America/St_Johns (UTC-03:30, UTC+00:00 and UTC+05:30 occur in this export; each time shows its own zone)");

    // The export stamp drops fractions of a second rather than rounding, so 12:00:59.999 prints as
    // 12:00:59, and the GMT offset is that of the instant's own date, so the summer and winter
    // stamps differ.
    const auto stamp = exportTimestampFormatter(berlin);
    EXPECT_EQ(stamp.format(summer + 59.999), "2024-07-15 12:00:59 GMT+2");
    EXPECT_EQ(stamp.format(winter), "2024-01-15 12:00:00 GMT+1");
    // A caller-supplied ICU pattern is formatted with English day and month names in the given
    // zone.
    const auto day = WholeSecondDateFormatter::make("EEEE d MMMM yyyy", berlin);
    EXPECT_EQ(day.format(winter), "Monday 15 January 2024");
}

TEST(DocumentTexts, PageSizesAndScriptPredicates) {
    // A4 is given in points as 595.28 by 841.89 and US Letter as 612 by 792; page-size names are
    // matched case-sensitively, so "A4" is rejected while "a4" is accepted.
    EXPECT_EQ(pageDimensions(ExhibitPageSize::a4), (PageDimensions{595.28, 841.89}));
    EXPECT_EQ(pageDimensions(ExhibitPageSize::usLetter), (PageDimensions{612, 792}));
    EXPECT_EQ(exhibitPageSizeFromString("a4"), ExhibitPageSize::a4);
    EXPECT_EQ(exhibitPageSizeFromString("A4"), std::nullopt);
    EXPECT_EQ(toString(ExhibitPageSize::usLetter), "usLetter");

    // A Hebrew letter and a Devanagari letter each count as complex script, a lone emoji does not;
    // an emoji followed by a skin-tone modifier, or a digit with a variation selector and
    // enclosing keycap, counts as a combined emoji.
    EXPECT_TRUE(hasComplexScript("abc \u05d0"));
    EXPECT_TRUE(hasComplexScript("\u0915"));
    EXPECT_FALSE(hasComplexScript("Hello \U0001F600"));
    EXPECT_FALSE(hasCombinedEmoji("Hello \U0001F600"));
    EXPECT_TRUE(hasCombinedEmoji("\U0001F44D\U0001F3FD"));
    EXPECT_TRUE(hasCombinedEmoji("1\uFE0F\u20E3"));
    // Left-to-right and right-to-left marks and the isolate controls are all stripped, leaving
    // only the visible letters; an empty string stays empty.
    EXPECT_EQ(removingDirectionMarks("\u200Ea\u2068b\u2069\u200F"), "ab");
    EXPECT_EQ(removingDirectionMarks(""), "");
}
