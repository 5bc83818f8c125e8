/*
 * Checks the attributed-body decoder on each of its paths: CLSafeUnarchiver itself, the guards
 * that decide whether a blob may reach the unarchiver, the class-name scan, the raw byte scan and
 * the text cleanup. RecordingUnarchiver replaces the decoder's unarchiver hook with one that logs
 * every blob and then forwards it to the real unarchiver. It restores the default hook when
 * destroyed, so a test reads its seen list to learn which path a blob took. The other tests feed
 * truncated, malformed and hostile archives and expect either the exact text or no result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "support/TypedStreamBuilder.h"

using namespace courtleaf;
namespace ts = testsupport::typedstream;
namespace abd = courtleaf::AttributedBodyDecoder;
using abd::bytes;

namespace {

// Records which blobs reach the unarchiver road, and answers through the real one.
struct RecordingUnarchiver {
    // The hook lambda captures this, so blobs are recorded only while this object lives; the
    // destructor removes the hook before seen is destroyed.
    RecordingUnarchiver() {
        abd::setUnarchiver([this](Bytes blob) {
            // Each blob is copied into a string so a test can inspect it after the call returns
            // and the caller's bytes are gone.
            seen.emplace_back(blob.begin(), blob.end());
            return CLSafeUnarchiver::unarchiveObjectWithData(blob);
        });
    }
    // Restoring the default hook keeps later tests from writing into a vector that no longer
    // exists.
    ~RecordingUnarchiver() { abd::resetUnarchiver(); }
    std::vector<std::string> seen;
};

// Prefixes a body with the same fixed header that built blobs start with, so a case can pass the
// header check while its body is malformed.
std::string withHeader(std::string_view body) {
    return std::string("\x04\x0B", 2) + "streamtyped" + std::string(body);
}

TEST(AttributedBodyDecoderTest, WellFormedBlobsDecodeOnBothRoads) {
    // The texts cover empty input, multi-byte UTF-8 (é and an emoji), and lengths of 300 and
    // 70000. Those two need the two-byte (0x81) and four-byte (0x82) length forms that ByteScan
    // tests, since 70000 exceeds 65535.
    const std::string texts[] = {"hi", "", "Caf\u00E9 \U0001F600 ok", std::string(300, 'x'), std::string(70000, 'y'),
                                 "line\nbreak"};
    for (const std::string& text : texts) {
        // Three builder option sets vary the blob layout, and every path must still return the
        // same text for each of them.
        for (ts::Options o : {ts::Options{}, ts::Options{false, false, true, "", true},
                              ts::Options{true, true, false, "", true}}) {
            const std::string blob = ts::attributedString(text, o);
            // All four calls must agree. On failure only the size is streamed, because printing a
            // 70000-character text would flood the log.
            EXPECT_EQ(CLSafeUnarchiver::unarchiveObjectWithData(bytes(blob)), text) << text.size();
            EXPECT_EQ(abd::unarchivedText(bytes(blob)), text) << text.size();
            EXPECT_EQ(abd::scannedText(bytes(blob)), text) << text.size();
            EXPECT_EQ(abd::decode(bytes(blob)), text);
        }
    }
    // A plain string root is answered by the unarchiver, but the guards want an attributed string.
    EXPECT_EQ(CLSafeUnarchiver::unarchiveObjectWithData(bytes(ts::plainString("plain"))), "plain");
    // The recorder is created only now, so the loop above ran with the default unarchiver and only
    // blobs from here on are logged.
    RecordingUnarchiver recorder;
    EXPECT_EQ(abd::unarchivedText(bytes(ts::plainString("plain"))), std::nullopt);
    // An empty log shows the plain-string root was refused before the hook was called, not inside
    // it.
    EXPECT_TRUE(recorder.seen.empty());
    // decode still returns the text, so a guard refusal does not end decode and the text comes
    // from another path.
    EXPECT_EQ(abd::decode(bytes(ts::plainString("plain"))), "plain");
}

TEST(AttributedBodyDecoderTest, GuardsInOrder) {
    RecordingUnarchiver recorder;
    const std::string good = ts::attributedString("text");
    // Each case states whether the blob must reach the unarchiver and what decode must return.
    // Every case except "well formed" is stopped by a guard, yet most of them still decode through
    // the scan.
    struct Case {
        const char* what;
        std::string blob;
        bool reachesUnarchiver;
        std::optional<std::string> decoded;
    } cases[] = {
        {"well formed", good, true, "text"},
        {"only the header", withHeader(""), false, std::nullopt},
        {"no header", good.substr(1), false, "text"},
        {"last byte not 0x86", good + std::string(1, '\0'), false, "text"},
        {"scan finds nothing", withHeader("\x84\x84\x08NSObject\x00\x86"), false, std::nullopt},
        {"class outside the allowed ones", ts::attributedString("text", {true, true, true, "NSFont", true}), false,
         "text"},
        {"no attributed string class", ts::plainString("text") + "", false, "text"},
        {"lower-case name with a foreign byte",
         withHeader(std::string("\x84\x84\x05zzz!x", 8) + "NSString\x01\x2B\x04text\x86"), false, "text"},
    };
    for (const Case& c : cases) {
        // Clearing the log for each case makes reachesUnarchiver reflect only this blob.
        recorder.seen.clear();
        EXPECT_EQ(abd::decode(bytes(c.blob)), c.decoded) << c.what;
        EXPECT_EQ(!recorder.seen.empty(), c.reachesUnarchiver) << c.what;
    }
}

// classNames returns an empty set when it finds no name and nullopt when an entry is malformed.
// Examples: a zero length byte, a bare 0x80, a cut-short 0x81 or 0x82 length, or content past the
// end (length 9 but only 8 bytes of NSString). A lower-case type string such as iI is skipped, but
// abc! fails the whole scan. With 0x81 the next two bytes are the length, low byte first, so 03 00
// gives 3 (Abc).
TEST(AttributedBodyDecoderTest, ClassNameScan) {
    using Names = std::optional<std::set<std::string>>;
    struct Case {
        const char* what;
        std::string blob;
        Names expected;
    } cases[] = {
        {"short", "\x84\x84", std::set<std::string>{}},
        {"one class", std::string("\x84\x84\x08NSString", 11), std::set<std::string>{"NSString"}},
        {"a one-byte type encoding is skipped", std::string("\x84\x84\x01i", 4), std::set<std::string>{}},
        {"B9 is a class name", std::string("\x84\x84\x02" "B9", 5), std::set<std::string>{"B9"}},
        {"lower-case type string", std::string("\x84\x84\x02iI", 5), std::set<std::string>{}},
        {"lower-case name", std::string("\x84\x84\x04" "abc!", 7), std::nullopt},
        {"three 0x84", std::string("\x84\x84\x84\x08NSObject", 12), std::set<std::string>{"NSObject"}},
        {"zero length", std::string("\x84\x84\x00xx", 5), std::nullopt},
        {"length byte 0x80", std::string("\x84\x84\x80xx", 5), std::nullopt},
        {"0x81 cut short", std::string("\x84\x84\x81\x01", 4), std::nullopt},
        {"0x82 cut short", std::string("\x84\x84\x82\x01\x00\x00", 6), std::nullopt},
        {"content past the end", std::string("\x84\x84\x09NSString", 11), std::nullopt},
        {"two-byte length", std::string("\x84\x84\x81\x03\x00" "Abc", 8), std::set<std::string>{"Abc"}},
        {"four-byte length", std::string("\x84\x84\x82\x03\x00\x00\x00" "_Ab", 10), std::set<std::string>{"_Ab"}},
    };
    for (const Case& c : cases) EXPECT_EQ(abd::classNames(bytes(c.blob)), c.expected) << c.what;
}

// scannedText finds an NSString marker followed by a length and UTF-8 bytes. The cases put its
// reach at 15 bytes after the class name: 15 is found, 16 and 17 are not. A zero length is a found
// empty string rather than nullopt, and invalid UTF-8 or a length past the end gives nullopt.
TEST(AttributedBodyDecoderTest, ByteScan) {
    struct Case {
        const char* what;
        std::string blob;
        std::optional<std::string> expected;
    } cases[] = {
        {"one-byte length", ts::scanOnly("abc"), "abc"},
        {"marker 15 bytes after", ts::scanOnly("abc", 15), "abc"},
        {"marker 16 bytes after", ts::scanOnly("abc", 16), std::nullopt},
        {"marker 17 bytes after", ts::scanOnly("abc", 17), std::nullopt},
        {"zero length is a found empty text", ts::scanOnly(""), ""},
        {"two-byte length", ts::scanOnly(std::string(300, 'a')), std::string(300, 'a')},
        {"four-byte length", ts::scanOnly(std::string(65536, 'b')), std::string(65536, 'b')},
        {"length past the end", ts::scanOnly("abc").substr(0, 13), std::nullopt},
        {"0x81 cut short", std::string("NSString\x01\x01\x2B\x81\x05", 13), std::nullopt},
        {"0x82 cut short", std::string("NSString\x01\x01\x2B\x82\x05\x00\x00", 15), std::nullopt},
        {"marker at the very end", std::string("NSString\x01\x01\x2B", 11), std::nullopt},
        {"invalid UTF-8", ts::scanOnly("\xC3\x28"), std::nullopt},
        {"no NSString", "NSStrin\x01\x2B\x01x", std::nullopt},
        {"a trailing 0x86 is not text", ts::scanOnly("abc") + "\x86", "abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(abd::scannedText(bytes(c.blob)), c.expected) << c.what;
    // 300 is 0x012C, written after 0x81 with the low byte first as 2C 01.
    EXPECT_EQ(ts::length(300), std::string("\x81\x2C\x01", 3));
    // 65536 is 0x00010000, written after 0x82 as four bytes with the low byte first: 00 00 01 00.
    EXPECT_EQ(ts::length(65536), std::string("\x82\x00\x00\x01\x00", 5));
}

// Every strict prefix must fail the unarchiver. decode may still recover text through the scan,
// but if it returns anything it must be the full message, never a partial one.
TEST(AttributedBodyDecoderTest, Truncations) {
    const std::string blob = ts::attributedString("a somewhat longer message text");
    for (std::size_t n = 0; n < blob.size(); ++n) {
        const std::string cut = blob.substr(0, n);
        EXPECT_EQ(CLSafeUnarchiver::unarchiveObjectWithData(bytes(cut)), std::nullopt) << n;
        const auto text = abd::decode(bytes(cut));
        if (text) {
            EXPECT_EQ(*text, "a somewhat longer message text") << n;
        }
    }
}

TEST(AttributedBodyDecoderTest, Cleanup) {
    // U+FFFC, the object replacement character that marks an attachment's place in attributed
    // text.
    const std::string orc = "\uFFFC";
    struct Case {
        // The expectations show that cleaned removes every U+FFFC and trims whitespace only at an
        // end where one was removed. This includes no-break space and line separator. "  spaced  "
        // keeps its spaces, " word " + U+FFFC keeps its leading space, and inner spaces stay,
        // giving two spaces in "word  second".
        std::string in, out;
    } cases[] = {
        {orc, ""},
        {" " + orc + "\nword", "word"},
        {"word " + orc + " second", "word  second"},
        {"  spaced  ", "  spaced  "},
        {" word " + orc + " ", " word"},
        {orc + orc + "a" + orc, "a"},
        {"\u00A0" + orc + "\u2028x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(abd::cleaned(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// Hostile archives: arrays of elements of no size, deep nesting, huge counts.
TEST(AttributedBodyDecoderTest, HostileArchivesEndQuickly) {
    // Every case shares this header and an NSString root, and each must make the unarchiver return
    // nullopt. The test's own name expects this to happen quickly despite element counts in the
    // thousands.
    const std::string header = std::string("\x04\x0B", 2) + "streamtyped" + "\x81\xE8\x03";
    const std::string root = std::string("\x84\x01@\x84\x84\x84\x08NSString\x01\x85", 15);
    const std::string cases[] = {
        // Groups of arrays of elements that take no bytes (counts kept below
        // the blob's size, which bounds every count).
        root + "\x84" + ts::length(13) + "[4000[4000v]]" + std::string(5000, 'x') + "\x86",
        root + "\x84" + ts::length(7) + "[4000v]" + std::string(5000, 'x') + "\x86",
        root + "\x84" + ts::length(10) + "[4000[0c]]" + std::string(5000, 'x') + "\x86",
        root + "\x84" + ts::length(12) + "[99999999c]" + "\x86",
        // Objects nested far deeper than the cap.
        [] {
            std::string s;
            // Each round opens one more NSArray object inside the previous one, giving 200 levels
            // of nesting.
            for (int i = 0; i < 200; ++i) s += std::string("\x84\x84\x84\x07NSArray\x00\x84\x01@", 15);
            return s;
        }(),
    };
    for (const std::string& body : cases) {
        const std::string blob = header + body;
        EXPECT_EQ(CLSafeUnarchiver::unarchiveObjectWithData(bytes(blob)), std::nullopt);
    }
}

}  // namespace
