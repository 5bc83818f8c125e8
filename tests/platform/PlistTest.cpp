/*
 * Tests the property-list parser with values built by the test plist writer, hand-assembled binary
 * objects and raw XML text. Round trips through both forms must give back equal values. The other
 * tests feed bad, hostile or damaged input and expect a PlistError, or check the depth,
 * object-count and byte limits passed through Limits. be() and bitsOf() produce the raw big-endian
 * bytes that assembleBinaryPlist wraps into a complete file around the given objects.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "platform/Plist.h"
#include "support/PlistWriter.h"
#include "support/TempDir.h"

using namespace testsupport::plist;
using platform::Date;
using platform::plist::Limits;
using platform::plist::parse;
using platform::plist::PlistError;

namespace {

// Writes the low size bytes of v big-endian. Bytes above the eighth are zero, which also keeps the
// shift below 64. For example, be(0x1234, 2) gives 0x12 0x34, and be(1, 9) gives eight zero bytes
// and then 0x01.
std::string be(std::uint64_t v, unsigned size) {
    std::string out;
    for (unsigned i = size; i-- > 0;) out += static_cast<char>(i < 8 ? v >> (8 * i) & 0xFF : 0);
    return out;
}

// Copies the double's 8 bytes into an integer so be() can write its exact bit pattern.
std::uint64_t bitsOf(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
}

// timegm reads the fields as UTC, so the result does not depend on the local time zone.
Date utcDate(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    return Date::fromUnix(static_cast<double>(timegm(&tm)));
}

// Covers the edges of each type: integers at the 1-, 2-, 4- and 8-byte boundaries plus the signed
// and unsigned extremes, infinity, negative and fractional dates, empty and binary data, and empty
// containers. The 40-element array is too long for its count to fit in the marker byte.
Value sample() {
    std::vector<Value> many;
    for (int i = 0; i < 40; ++i) many.push_back(integer(i * 1000));
    return dict({
        {"ascii", str("Holiday 2021")},
        {"unicode", str("Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80")},
        {"empty", str("")},
        {"long", str(std::string(300, 'x'))},
        {"ints", array({integer(0), integer(255), integer(256), integer(65536), integer(4294967296LL), integer(-1),
                        integer(std::numeric_limits<std::int64_t>::min()),
                        integer(std::numeric_limits<std::int64_t>::max()),
                        unsignedInteger(std::numeric_limits<std::uint64_t>::max())})},
        {"reals", array({real(0.1), real(-2.5e300), real(1.0 / 3.0), real(std::numeric_limits<double>::infinity())})},
        {"bools", array({boolean(true), boolean(false)})},
        {"dates", array({date(0.0), date(-1e9), date(636527167.25), date(1.0e11 + 0.5), date(-3155760000.0),
                         date(700000000.123456789)})},
        {"data", array({data(""), data(std::string("\0\x01\xFF\x80 bytes", 9)), data(std::string(1000, '\xAB'))})},
        {"nested", dict({{"inner", array({dict({}), array({}), str("deep")})}})},
        {"many", array(many)},
        {"CF$UID-like", dict({{"k", str("v")}})},
    });
}

}  // namespace

TEST(Plist, BinaryAndXMLRoundTripExactly) {
    const Value v = sample();
    EXPECT_EQ(parse(toBinaryPlist(v)), v);
    EXPECT_EQ(parse(toXMLPlist(v)), v);
    // UIDs are checked through the binary form only; 1 << 40 needs more than 4 bytes.
    const Value u = array({uid(0), uid(7), uid(300), uid(1ull << 40)});
    EXPECT_EQ(parse(toBinaryPlist(u)), u);
}

TEST(Plist, AccessorsAndLookup) {
    const Value v = parse(toBinaryPlist(dict({{"PLModelVersion", integer(16010)}, {"big", unsignedInteger(1ull << 63)},
                                              {"when", date(12.5)}, {"flag", boolean(true)}})));
    ASSERT_TRUE(v.isDict());
    EXPECT_EQ(v.find("PLModelVersion")->asInteger(), 16010);
    EXPECT_EQ(v.find("PLModelVersion")->asReal(), 16010.0);
    EXPECT_EQ(v.find("big")->asInteger(), std::nullopt);  // does not fit a signed 64-bit integer
    EXPECT_TRUE(v.find("big")->integerIsUnsigned);
    // 2^63 is exactly representable as a double, so asReal returns it without rounding.
    EXPECT_EQ(v.find("big")->asReal(), 9223372036854775808.0);
    EXPECT_EQ(v.find("when")->asDate(), Date{12.5});
    EXPECT_EQ(v.find("flag")->asBool(), true);
    // A boolean is not an integer, so asInteger gives nothing instead of 1.
    EXPECT_EQ(v.find("flag")->asInteger(), std::nullopt);
    EXPECT_EQ(v.find("absent"), nullptr);
    // find on a value that is not a dictionary gives nullptr.
    EXPECT_EQ(str("x").find("x"), nullptr);
}

TEST(Plist, XMLAsTheSystemWritesIt) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- a comment -->
	<key>Date</key>
	<date>2021-03-04T05:06:07Z</date>
	<key>Leap</key>
	<date>2024-02-29T23:59:59Z</date>
	<key>Old</key>
	<date>1904-01-01T00:00:00Z</date>
	<key>Fraction</key>
	<date>2001-01-01T00:00:00.125Z</date>
	<key>Data</key>
	<data>
	AAEC
	/w==
	</data>
	<key>Text</key>
	<string>a &amp; b &lt;c&gt; &#x263A;</string>
	<key>CDATA</key>
	<string><![CDATA[<raw>]]></string>
	<key>Numbers</key>
	<array>
		<integer>-42</integer>
		<integer> 7 </integer>
		<integer>0x10</integer>
		<integer>18446744073709551615</integer>
		<real>-1.5e3</real>
		<real>+infinity</real>
	</array>
	<key>Empty</key>
	<dict/>
	<key>Yes</key>
	<true/>
</dict>
</plist>
)";
    // The parser must skip the comment and the DOCTYPE, ignore line breaks and tabs inside the
    // base64 data, and accept spaces around an integer as well as a 0x prefix.
    const Value v = parse(xml);
    EXPECT_EQ(v.find("Date")->asDate(), utcDate(2021, 3, 4, 5, 6, 7));
    EXPECT_EQ(v.find("Leap")->asDate(), utcDate(2024, 2, 29, 23, 59, 59));
    EXPECT_EQ(v.find("Old")->asDate(), utcDate(1904, 1, 1, 0, 0, 0));
    // The Fraction date comes out as Date{0.125}, so Date's raw value counts seconds from that
    // instant without its .125.
    EXPECT_EQ(v.find("Fraction")->asDate(), Date{0.125});
    EXPECT_EQ(v.find("Data")->data, (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
    EXPECT_EQ(v.find("Text")->asString(), "a & b <c> \xE2\x98\xBA");
    EXPECT_EQ(v.find("CDATA")->asString(), "<raw>");
    const auto& n = v.find("Numbers")->array;
    ASSERT_EQ(n.size(), 6u);
    EXPECT_EQ(n[0].asInteger(), -42);
    EXPECT_EQ(n[1].asInteger(), 7);
    EXPECT_EQ(n[2].asInteger(), 16);
    // 18446744073709551615 only fits unsigned, so the flag is set and integer holds the same bits.
    EXPECT_TRUE(n[3].integerIsUnsigned);
    EXPECT_EQ(static_cast<std::uint64_t>(n[3].integer), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(n[4].asReal(), -1500.0);
    EXPECT_TRUE(std::isinf(*n[5].asReal()));
    EXPECT_TRUE(v.find("Empty")->isDict());
    EXPECT_EQ(v.find("Yes")->asBool(), true);
}

TEST(Plist, BadXMLIsAnError) {
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // Each case is broken in exactly one way: a key with no value, a value with no key, an unknown
    // tag, two roots, stray characters in a number, 2^64, one below the smallest signed 64-bit
    // value, an empty integer, 29 February in a non-leap year, a date without T and Z, hour 24,
    // invalid base64, markup inside a string, loose text in an array, and an unclosed document.
    const std::string cases[] = {
        "",
        "not a plist at all",
        head + "<dict><key>a</key></dict></plist>",
        head + "<dict><string>no key</string></dict></plist>",
        head + "<unknown/></plist>",
        head + "<string>a</string><string>b</string></plist>",
        head + "<integer>12abc</integer></plist>",
        head + "<integer>18446744073709551616</integer></plist>",
        head + "<integer>-9223372036854775809</integer></plist>",
        head + "<integer></integer></plist>",
        head + "<real>1.5x</real></plist>",
        head + "<date>2021-02-29T00:00:00Z</date></plist>",
        head + "<date>2021-03-04 05:06:07</date></plist>",
        head + "<date>2021-03-04T24:00:00Z</date></plist>",
        head + "<data>!!!!</data></plist>",
        head + "<string>a<b/></string></plist>",
        head + "<array>loose text</array></plist>",
        head + "<dict><key>a</key><string>x</string>",  // not closed
    };
    for (const auto& c : cases) EXPECT_THROW(parse(c), PlistError) << c;
}

TEST(Plist, XMLEntitiesAreNeitherExpandedNorFetched) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "secret.txt", "top secret");
    // The external entity names a real local file, and the parse must fail rather than read that
    // file into the string.
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" +
                                 (dir / "secret.txt").string() +
                                 "\">]><plist version=\"1.0\"><string>&x;</string></plist>";
    EXPECT_THROW(parse(external), PlistError);

    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a0 \"lol\">";
    // Each entity a1 to a11 refers ten times to the one before it, so &a11; would expand "lol"
    // into 3 × 10^11 characters.
    for (int i = 1; i < 12; ++i)
        laughs += fmt::format("<!ENTITY a{} \"&a{};&a{};&a{};&a{};&a{};&a{};&a{};&a{};&a{};&a{};\">", i, i - 1, i - 1,
                              i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
    laughs += "]><plist version=\"1.0\"><string>&a11;</string></plist>";
    EXPECT_THROW(parse(laughs), PlistError);
}

TEST(Plist, XMLDepthAndObjectLimits) {
    std::string deep;
    // 40 nested arrays stay within the default depth but exceed maxDepth 10.
    for (int i = 0; i < 40; ++i) deep += "<array>";
    for (int i = 0; i < 40; ++i) deep += "</array>";
    deep = "<plist>" + deep + "</plist>";
    EXPECT_NO_THROW(parse(deep));
    EXPECT_THROW(parse(deep, Limits{.maxDepth = 10}), PlistError);
    // sample() has far more than 20 objects (the many array alone has 40), and its XML text is far
    // over 100 bytes (the long string alone is 300).
    EXPECT_THROW(parse(toXMLPlist(sample()), Limits{.maxObjects = 20}), PlistError);
    EXPECT_THROW(parse(toXMLPlist(sample()), Limits{.maxBytes = 100}), PlistError);
}

TEST(Plist, BinaryScalarsEdgeCases) {
    struct Case {
        std::string object;
        Value expected;
    };
    // Each object's first byte is its marker: the high nibble gives the type and the low nibble
    // the size, which for integers is 2^n bytes. A 16-byte integer reads as 128-bit two's
    // complement. High half 0 with low half all ones is therefore the unsigned maximum, and high
    // half all ones with low half -5 is -5.
    const Case cases[] = {
        {"\x14" + be(0, 8) + be(~0ull, 8), unsignedInteger(~0ull)},
        {"\x14" + be(0, 8) + be(5, 8), integer(5)},
        {"\x14" + be(~0ull, 8) + be(static_cast<std::uint64_t>(-5), 8), integer(-5)},
        {"\x13" + be(static_cast<std::uint64_t>(-2), 8), integer(-2)},
        {"\x12" + be(0xFFFFFFFF, 4), integer(0xFFFFFFFF)},  // short integers are unsigned
        {"\x22" + be(0x3FC00000, 4), real(1.5)},             // float32
        {"\x33" + be(bitsOf(636527167.25), 8), date(636527167.25)},
        {"\x53" "a\xFF" "b", str("a\xEF\xBF\xBD" "b")},                     // repaired
        {"\x63" + be(0xD83D, 2) + be(0xDE00, 2) + be(0xD800, 2), str("\xF0\x9F\x98\x80\xEF\xBF\xBD")},
        {"\x81" + be(0x1234, 2), uid(0x1234)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(assembleBinaryPlist({c.object})), c.expected) << testing::PrintToString(c.object);
}

TEST(Plist, HostileBinariesAreErrorsNotCrashes) {
    // The trailer is the last 32 bytes: six unused bytes, the offset size at size-26, the
    // reference size, then the object count at size-24, the top object at size-16 and the offset
    // table's position at size-8, each 8 bytes big-endian. Each copy below breaks one of these
    // fields.
    const std::string good = toBinaryPlist(sample());
    std::string badOffset = good;
    badOffset[badOffset.size() - 1] = '\x7F';  // offset table offset points elsewhere
    std::string farTable = good;
    farTable.replace(farTable.size() - 8, 8, be(1ull << 62, 8));
    std::string hugeCount = good;
    hugeCount.replace(hugeCount.size() - 24, 8, be(1ull << 60, 8));
    std::string badTop = good;
    badTop.replace(badTop.size() - 16, 8, be(1ull << 40, 8));
    std::string badSizes = good;
    badSizes[badSizes.size() - 26] = 0;

    const std::string cases[] = {
        "bplist00",
        "bplist15" + good.substr(8),
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() / 2),
        badOffset,
        farTable,
        hugeCount,
        badTop,
        badSizes,
        assembleBinaryPlist({"\xA1\x00"}),                                   // array holding itself
        assembleBinaryPlist({"\xA1\x01", "\xA1\x02", "\xA1\x00"}),          // indirect cycle
        assembleBinaryPlist({"\xD1\x01\x00", "\x51k"}),                     // dict whose value is itself
        assembleBinaryPlist({"\xA1\x05"}),                                   // reference out of range
        assembleBinaryPlist({"\xD1\x01\x01", "\x10\x01"}),                  // key that is not a string
        assembleBinaryPlist({"\xAF\x13" + be(1ull << 40, 8)}),              // count far beyond the file
        assembleBinaryPlist({"\x5F\x13" + be(~0ull, 8)}),
        assembleBinaryPlist({"\x6F\x13" + be(~0ull, 8)}),
        assembleBinaryPlist({"\x4F\x10"}),                                   // count cut off
        assembleBinaryPlist({"\x14" + be(1, 8) + be(0, 8)}),                // 128-bit integer
        assembleBinaryPlist({"\x15" + be(0, 8)}),
        assembleBinaryPlist({"\x13" "\x01"}),                                // integer cut off
        assembleBinaryPlist({"\x00"}),                                       // null object
        assembleBinaryPlist({"\x88" + be(0, 9)}),                           // uid wider than 64 bits
        assembleBinaryPlist({"\x10\x01"}, 0, 1, 1, 0),                       // no objects
        assembleBinaryPlist({"\x10\x01"}, 0, 1, 1, 1000),                    // more objects than the table holds
    };
    for (const auto& c : cases) EXPECT_THROW(parse(c), PlistError) << testing::PrintToString(c);

    // An offset pointing into the offset table or the trailer.
    std::string intoTable = assembleBinaryPlist({"\x10\x01"});
    // The single offset entry is redirected to byte 20, past the one object and outside the object
    // area.
    intoTable[9 + 0] = static_cast<char>(9 + 1);  // the table starts at 10
    intoTable[10] = 20;
    EXPECT_THROW(parse(intoTable), PlistError);
}

TEST(Plist, NestingAndSharingAreBounded) {
    // A chain of arrays, each holding the next.
    const auto chain = [](int n) {
        std::vector<std::string> objects;
        // Object i is a one-element array holding a 2-byte reference to object i + 1, and the last
        // object is the integer 7, so chain(n) is n levels deep.
        for (int i = 0; i < n; ++i) objects.push_back("\xA1" + be(static_cast<std::uint64_t>(i + 1), 2));
        objects.push_back("\x10\x07");
        return assembleBinaryPlist(objects, 0, 2, 2);
    };
    EXPECT_NO_THROW(parse(chain(100)));
    EXPECT_THROW(parse(chain(600)), PlistError);  // beyond the default depth
    EXPECT_THROW(parse(chain(100), Limits{.maxDepth = 50}), PlistError);

    // Shared (not cyclic) references double at each level: 2^40 values if unbounded.
    std::vector<std::string> objects;
    // Each array refers to the next object twice through 1-byte references, and the parse must
    // throw rather than keep copying.
    for (int i = 0; i < 40; ++i) objects.push_back(std::string("\xA2") + char(i + 1) + char(i + 1));
    objects.push_back("\x10\x01");
    EXPECT_THROW(parse(assembleBinaryPlist(objects)), PlistError);
    // A large data object shared many times is bounded by the byte limit.
    std::vector<std::string> wide{"\xAF\x11" + be(1000, 2)};
    // The first object lists 1000 references, all to object 1, a data object of 2^20 bytes.
    // Expanded, that is about 1000 MiB, well beyond the 64 MiB limit.
    for (int i = 0; i < 1000; ++i) wide[0] += be(1, 2);
    wide.push_back("\x4F\x12" + be(1 << 20, 4) + std::string(1 << 20, 'x'));
    EXPECT_THROW(parse(assembleBinaryPlist(wide, 0, 2, 4), Limits{.maxBytes = 64u << 20}), PlistError);
}

TEST(Plist, DamagedFilesNeverCrashTheDecoder) {
    const std::string good = toBinaryPlist(sample());
    // A cut-off file has lost its trailer: always refused, never misread.
    for (std::size_t n = 0; n < good.size(); n += 7) EXPECT_THROW(parse(good.substr(0, n)), PlistError) << n;
    // Flipped bits: a value or a PlistError, nothing else (the sanitizer run
    // catches out-of-bounds reads).
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Each byte is flipped in its lowest bit, its highest bit and all bits. Any exception
        // other than PlistError escapes the catch and fails the test.
        for (const unsigned char x : {0x01, 0x80, 0xFF}) {
            std::string damaged = good;
            damaged[i] = static_cast<char>(damaged[i] ^ x);
            try {
                parse(damaged);
            } catch (const PlistError&) {
            }
        }
    }
}

TEST(Plist, ParseFile) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "a.plist", toBinaryPlist(dict({{"k", str("v")}})));
    EXPECT_EQ(platform::plist::parseFile(dir / "a.plist").find("k")->asString(), "v");
    testsupport::writeFile(dir / "b.plist", toXMLPlist(array({integer(1)})));
    EXPECT_EQ(platform::plist::parseFile(dir / "b.plist"), array({integer(1)}));
    // maxBytes also applies to a file read, and the small XML file is longer than 10 bytes.
    EXPECT_THROW(platform::plist::parseFile(dir / "b.plist", Limits{.maxBytes = 10}), PlistError);
    try {
        platform::plist::parseFile(dir / "missing.plist");
        ADD_FAILURE();
    } catch (const PlistError& e) {
        // The error for a missing file must carry the system's text for ENOENT.
        EXPECT_NE(std::string(e.what()).find(std::strerror(ENOENT)), std::string::npos) << e.what();
    }
    // A folder is not a readable plist, so it must give a PlistError.
    EXPECT_THROW(platform::plist::parseFile(dir.path()), PlistError);
}
