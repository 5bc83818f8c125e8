#include "photo-engine/disk/ByteText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using snapwarden::ByteText::string;

namespace {

struct Case {
    std::int64_t bytes;
    const char* text;
};

// The one table of byte texts. The READ ME ("2.1 MB"), the library list's
// database size, the export sheet and the space messages all print through
// ByteText, so this table fixes them all.
constexpr Case cases[] = {
    {0, "Zero KB"},
    {1, "1 byte"},
    {2, "2 bytes"},
    {999, "999 bytes"},
    {1000, "1 KB"},
    {1499, "1 KB"},
    {1500, "2 KB"},           // halves round to even
    {2500, "2 KB"},
    {2501, "3 KB"},
    {4096, "4 KB"},
    {999'499, "999 KB"},
    {999'500, "1 MB"},        // 1000 KB after rounding is shown as the next unit
    {1'000'000, "1 MB"},
    {1'048'576, "1 MB"},
    {1'050'000, "1 MB"},
    {1'150'000, "1.2 MB"},
    {2'100'000, "2.1 MB"},    // the READ ME's example
    {2'621'440, "2.6 MB"},
    {123'456'789, "123.5 MB"},
    {999'949'999, "999.9 MB"},
    {999'960'000, "1 GB"},
    {1'000'000'000, "1 GB"},
    {1'200'000'000, "1.2 GB"},
    {1'234'567'890, "1.23 GB"},
    {2'000'000'000, "2 GB"},  // the library list's "2 GB database"
    {4'294'967'296, "4.29 GB"},
    {1'000'000'000'000, "1 TB"},
    {1'999'999'999'999'999, "2 PB"},
    {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
    {-1, "-1 byte"},
    {-2'100'000, "-2.1 MB"},
    {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
};

TEST(ByteText, TableOfTexts) {
    for (const Case& c : cases) EXPECT_EQ(string(c.bytes), c.text) << "bytes: " << c.bytes;
}

}  // namespace
