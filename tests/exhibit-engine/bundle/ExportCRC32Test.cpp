/*
 * Checks ExportCRC32 against the standard CRC-32 with fixed check values, with its 256-entry table
 * compared to zlib's, and with random inputs fed in random chunks through both the table update
 * and the byte-at-a-time loop. Also checks dosDateTime, which packs an instant into a DOS date
 * word (high 16 bits) and time word (low 16 bits). It reads the wall clock in a named zone and
 * clamps only the year to the field's range.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/ExportCRC32.h"

using namespace courtleaf;
using bundletest::wallClock;

TEST(ExportCRC32, KnownValuesAndEmptyInput) {
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(ExportCRC32::update(std::string_view("123456789"), 0), 0xCBF43926u);
    EXPECT_EQ(ExportCRC32::update(std::string_view("abc"), 0), 0x352441C2u);
    // The value passed on is already finished: "ab" then "c" equals "abc".
    EXPECT_EQ(ExportCRC32::update(std::string_view("c"), ExportCRC32::update(std::string_view("ab"), 0)), 0x352441C2u);
    EXPECT_EQ(ExportCRC32::update(std::string_view(), 0), 0u);
    EXPECT_EQ(ExportCRC32::update(std::string_view(), 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST(ExportCRC32, TableIsThePublishedOne) {
    const z_crc_t* zlibTable = get_crc_table();
    const auto& table = ExportCRC32::table();
    // All 256 entries must equal zlib's; ASSERT stops at the first mismatch and prints its index.
    for (int n = 0; n < 256; ++n) ASSERT_EQ(table[n], zlibTable[n]) << n;
    EXPECT_EQ(table[1], 0x77073096u);
    EXPECT_EQ(table[255], 0x2D02EF8Du);
}

TEST(ExportCRC32, RandomChunkingsAgreeWithZlibAndTheTableLoop) {
    // The fixed seed repeats the same sizes, contents and chunk cuts on every run. A size or a
    // piece of 0 also exercises empty input, and the loop still advances because the next draw
    // differs.
    std::mt19937 random(1234);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::uint8_t> data(random() % 200000);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        const auto expected = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        std::uint32_t chunked = 0, bytewise = 0;
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t piece = std::min<std::size_t>(data.size() - at, random() % 9000);
            std::span<const std::uint8_t> chunk(data.data() + at, piece);
            chunked = ExportCRC32::update(chunk, chunked);
            bytewise = ExportCRC32::updateBytewise(chunk, bytewise);
            at += piece;
        }
        ASSERT_EQ(chunked, expected) << "round " << round;
        ASSERT_EQ(bytewise, expected) << "round " << round;
    }
}

struct DosCase {
    int y, mo, d, h, mi, s;
    std::uint32_t word;
};

class DosDateTimeInZone : public ::testing::TestWithParam<const char*> {};

TEST_P(DosDateTimeInZone, WallClockExamples) {
    const char* zone = GetParam();
    // Worked example for the second case: the date is 44<<9 | 3<<5 | 15 = 0x586F and the time is
    // 13*2048 + 45*32 + 31/2 = 0x6DAF. The odd second 31 and the even 30 give the same word
    // because seconds are stored halved.
    const DosCase cases[] = {
        {1980, 1, 1, 0, 0, 0, 0x00210000u},
        {2024, 3, 15, 13, 45, 31, 0x586F6DAFu},
        {2024, 3, 15, 13, 45, 30, 0x586F6DAFu},
        // Only the year is clamped: 1979-12-31 23:59:59 reads as 1980-12-31 23:59:58.
        {1979, 12, 31, 23, 59, 59, (0x019Fu << 16) | 0xBF7Du},
        {1900, 2, 28, 6, 7, 8, ((0u << 9 | 2u << 5 | 28u) << 16) | (6u * 2048 + 7u * 32 + 4u)},
        {2107, 12, 31, 23, 59, 59, (0xFF9Fu << 16) | 0xBF7Du},
        {2150, 6, 15, 10, 20, 30, ((127u << 9 | 6u << 5 | 15u) << 16) | (10u * 2048 + 20u * 32 + 15u)},
    };
    // Each instant is made with wallClock in the zone under test, and all three zones expect the
    // same words. The years 1900 and 2150 show the year field clamped to 0 and 127.
    for (const auto& c : cases) {
        platform::Date instant = wallClock(zone, c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(dosDateTime(instant, zone), c.word)
            << zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
        // A fraction of a second is dropped.
        EXPECT_EQ(dosDateTime(instant + 0.75, zone), c.word);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, DosDateTimeInZone,
                         ::testing::Values("UTC", "Europe/Berlin", "America/St_Johns"));

TEST(DosDateTime, TheZoneDecidesTheWordButIsNotRecorded) {
    platform::Date instant = wallClock("UTC", 2024, 7, 1, 12, 0, 0);
    std::uint32_t utc = dosDateTime(instant, "UTC");
    std::uint32_t berlin = dosDateTime(instant, "Europe/Berlin");      // summer time: +2 h
    std::uint32_t stJohns = dosDateTime(instant, "America/St_Johns");  // -2:30 in summer
    // The hour is the top five bits of the low word and the minute the next six, so 12:00 UTC
    // reads as 14 in Berlin and 9:30 in St. John's.
    EXPECT_EQ((utc & 0xFFFF) >> 11, 12u);
    EXPECT_EQ((berlin & 0xFFFF) >> 11, 14u);
    EXPECT_EQ((stJohns & 0xFFFF) >> 11, 9u);
    EXPECT_EQ(((stJohns & 0xFFFF) >> 5) & 0x3F, 30u);
    // An unknown zone reads as UTC; an instant that is not a number as 1980-01-01.
    EXPECT_EQ(dosDateTime(instant, "Not/AZone"), utc);
    EXPECT_EQ(dosDateTime(platform::Date{NAN}, "UTC"), 0x00210000u);
}
