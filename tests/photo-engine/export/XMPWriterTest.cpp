/*
 * Checks the XMP sidecar writer, from its exact output down to its helpers and out to a real
 * reader. Expected packets are built as header, then property lines, then trailer, and compared
 * byte for byte, so both fixed strings must match the writer's framing exactly. textFor is the
 * single way the tests drive sidecarText. readerView models the text a conforming XML parser
 * should return once the writer has filtered an input, and elementText pulls that text back out of
 * a libxml2 tree. The last test hands the sidecars to exiftool, when it is on the PATH, and
 * compares its JSON view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include "photo-engine/export/ExportFolderRecords.h"
#include "photo-engine/export/XMPWriter.h"
#include "platform/ChildProcess.h"
#include "platform/Text.h"
#include "support/ExportFixtures.h"
#include "support/TempDir.h"

using namespace snapwarden;
using platform::Date;
namespace fs = std::filesystem;

namespace {

// Fixed opening of every packet: the processing instruction, the RDF wrapper and one
// rdf:Description that declares all six prefixes the property lines use. Property lines after it
// are indented by three spaces, and each line ends with a bare LF.
const std::string header =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
    "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
    "    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n"
    "    xmlns:snapwarden=\"https://ns.snapwarden.example/xmp/1.0/\">\n";
// Fixed closing that undoes the header's nesting in reverse order; the exact-packet tests append
// it after the last property line.
const std::string trailer =
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>\n";

// 2019-07-05 12:03:09 UTC
const Date july5 = Date::fromUnix(1562328189);

// The defaults describe an export with no albums, the full-size copy, and people also written as
// keywords, so each test overrides only the arguments it exercises.
std::string textFor(const Asset& asset, std::vector<std::string> albums = {}, bool smaller = false,
                    bool peopleAsKeywords = true) {
    return XMPWriter::sidecarText(XMPWriter::Input{asset, std::move(albums), smaller, peopleAsKeywords});
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text a reader should see: what the writer keeps, with XML's line-end
// normalisation (CR LF and CR become LF).
std::string readerView(const std::string& raw) {
    // Invalid UTF-8 is repaired first so the byte checks below see the same text the writer
    // escapes; for instance a stray 0xFF byte becomes U+FFFD.
    std::string text = platform::text::repairUTF8(raw);
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes below 0x20 other than tab, LF and CR cannot appear in XML 1.0, so they are
        // dropped; every byte of a multi-byte UTF-8 sequence is 0x80 or above and passes through.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        // U+FFFE and U+FFFF are three bytes each in UTF-8, so adding 2 here and 1 in the loop step
        // skips the whole sequence. Other noncharacters such as U+1FFFE are kept, which matches
        // escape.
        if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
            i += 2;
            continue;
        }
        // A lone CR and a CR LF pair both become one LF, so "a\r\nb" and "a\rb" both give "a\nb".
        if (c == '\r') {
            kept.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        kept.push_back(static_cast<char>(c));
    }
    return kept;
}

// The text of the first element named `name` (local name) in the namespace
// `ns`, with its descendants' text; nothing when absent.
std::optional<std::string> elementText(xmlNode* node, const char* ns, const char* name) {
    // Walks in document order: each sibling is checked, then its whole subtree, before the next
    // sibling, so the first match in the document is the one returned.
    for (xmlNode* n = node; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && n->ns != nullptr &&
            xmlStrEqual(n->name, BAD_CAST name) && xmlStrEqual(n->ns->href, BAD_CAST ns)) {
            // xmlNodeGetContent joins the text of all descendants into a buffer the caller must
            // free; a null result is read as empty text.
            xmlChar* content = xmlNodeGetContent(n);
            std::string out = content ? reinterpret_cast<const char*>(content) : "";
            xmlFree(content);
            return out;
        }
        if (auto found = elementText(n->children, ns, name)) return found;
    }
    return std::nullopt;
}

}  // namespace

// With no details set, only the Favorite and Hidden flags are written, both False, and an empty
// uuid writes no AssetUUID line.
TEST(XMPWriter, ExactPacketOfAnAssetWithoutDetails) {
    Asset asset(1, "", "", "IMG_1.HEIC");
    const std::string text = textFor(asset);
    EXPECT_EQ(text, header +
                        "   <snapwarden:Favorite>False</snapwarden:Favorite>\n"
                        "   <snapwarden:Hidden>False</snapwarden:Hidden>\n" +
                        trailer);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Pins both the order of the properties and each value. The empty keyword is dropped. People are
// added to dc:subject only where the name is not already there, so a repeated or already-listed
// name adds nothing, while PersonInImage keeps every entry. Favorite gives Rating 5. An offset of
// 7200 seconds shifts every date by two hours and writes +02:00, and the added date, 0.999 s
// later, lands on the same whole second.
TEST(XMPWriter, ExactPropertiesInOrder) {
    Asset a(7, "UUID-7", "", "IMG_1.HEIC");
    a.title = "Beach";
    a.caption = "Tom & Jerry <3";
    a.keywords = {"", "beach", "Anna"};
    a.people = {"Anna", "Ben", "Ben"};
    a.isFavorite = true;
    a.isHidden = true;
    a.dateCreated = july5;
    a.dateModified = july5 + 86400;
    a.dateAdded = july5 + 0.999;
    a.timeZoneOffset = 7200;
    // A latitude of -33.8568 is 33 whole degrees plus 0.8568 × 60 = 51.408 minutes, south. A
    // longitude of 0.0 takes the positive letter E.
    a.latitude = -33.8568;
    a.longitude = 0.0;
    a.originalFileName = "IMG_1.HEIC";
    // Lost details come out as albums, caption, people whatever order is given here.
    a.lostDetails = {Asset::LostDetail::people, Asset::LostDetail::albums, Asset::LostDetail::caption};
    // The empty album name is dropped, and true as the third argument adds SmallerCopy.
    const std::string text = textFor(a, {"Trips / 2019", ""}, true);
    EXPECT_EQ(text, header +
        "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Beach</rdf:li></rdf:Alt></dc:title>\n"
        "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Tom &amp; Jerry &lt;3</rdf:li></rdf:Alt></dc:description>\n"
        "   <dc:subject><rdf:Bag>\n"
        "    <rdf:li>beach</rdf:li>\n"
        "    <rdf:li>Anna</rdf:li>\n"
        "    <rdf:li>Ben</rdf:li>\n"
        "   </rdf:Bag></dc:subject>\n"
        "   <Iptc4xmpExt:PersonInImage><rdf:Bag>\n"
        "    <rdf:li>Anna</rdf:li>\n"
        "    <rdf:li>Ben</rdf:li>\n"
        "    <rdf:li>Ben</rdf:li>\n"
        "   </rdf:Bag></Iptc4xmpExt:PersonInImage>\n"
        "   <photoshop:DateCreated>2019-07-05T14:03:09+02:00</photoshop:DateCreated>\n"
        "   <xmp:CreateDate>2019-07-05T14:03:09+02:00</xmp:CreateDate>\n"
        "   <exif:DateTimeOriginal>2019-07-05T14:03:09+02:00</exif:DateTimeOriginal>\n"
        "   <xmp:ModifyDate>2019-07-06T14:03:09+02:00</xmp:ModifyDate>\n"
        "   <xmp:Rating>5</xmp:Rating>\n"
        "   <exif:GPSLatitude>33,51.408000S</exif:GPSLatitude>\n"
        "   <exif:GPSLongitude>0,0.000000E</exif:GPSLongitude>\n"
        "   <snapwarden:AssetUUID>UUID-7</snapwarden:AssetUUID>\n"
        "   <snapwarden:OriginalFileName>IMG_1.HEIC</snapwarden:OriginalFileName>\n"
        "   <snapwarden:Favorite>True</snapwarden:Favorite>\n"
        "   <snapwarden:Hidden>True</snapwarden:Hidden>\n"
        "   <snapwarden:SmallerCopy>True</snapwarden:SmallerCopy>\n"
        "   <snapwarden:DateAdded>2019-07-05T14:03:09+02:00</snapwarden:DateAdded>\n"
        "   <snapwarden:Albums><rdf:Bag>\n"
        "    <rdf:li>Trips / 2019</rdf:li>\n"
        "   </rdf:Bag></snapwarden:Albums>\n"
        "   <snapwarden:LostDetails><rdf:Bag>\n"
        "    <rdf:li>albums</rdf:li>\n"
        "    <rdf:li>caption</rdf:li>\n"
        "    <rdf:li>people</rdf:li>\n"
        "   </rdf:Bag></snapwarden:LostDetails>\n" + trailer);
}

TEST(XMPWriter, OmissionsAndChoices) {
    Asset a(1, "u", "", "f");
    // An empty title writes no dc:title, but a caption of one space is written as it is.
    a.title = "";
    a.caption = " ";
    // Keywords that are all empty write no dc:subject at all.
    a.keywords = {"", ""};
    a.latitude = 10.0;  // no longitude: no position
    const std::string text = textFor(a);
    EXPECT_FALSE(contains(text, "dc:title"));
    EXPECT_TRUE(contains(text, "<rdf:li xml:lang=\"x-default\"> </rdf:li>"));
    EXPECT_FALSE(contains(text, "dc:subject"));
    EXPECT_FALSE(contains(text, "GPS"));
    EXPECT_FALSE(contains(text, "xmp:Rating"));
    EXPECT_FALSE(contains(text, "SmallerCopy"));

    Asset p(2, "u", "", "f");
    p.keywords = {"Anna"};
    p.people = {"Anna", "Ben", "Ben"};
    // With people-as-keywords off, dc:subject holds only the keyword, and PersonInImage still
    // lists every person, repeats included.
    const std::string off = textFor(p, {}, false, false);
    EXPECT_TRUE(contains(off, "<dc:subject><rdf:Bag>\n    <rdf:li>Anna</rdf:li>\n   </rdf:Bag></dc:subject>"));
    EXPECT_TRUE(contains(off, "<rdf:li>Ben</rdf:li>\n    <rdf:li>Ben</rdf:li>\n   </rdf:Bag></Iptc4xmpExt:PersonInImage>"));

    Asset nan(3, "u", "", "f");
    // A NaN latitude counts as no position, even with a longitude set.
    nan.latitude = std::nan("");
    nan.longitude = 1.0;
    EXPECT_FALSE(contains(textFor(nan), "GPS"));

    Asset far(4, "u", "", "f");
    far.dateCreated = Date::fromUnix(1e11);  // cannot be written: left out
    // The date is dropped because timestamp returns empty text for it, as the Timestamps test
    // below shows.
    EXPECT_FALSE(contains(textFor(far), "DateCreated"));
}

TEST(XMPWriter, Timestamps) {
    // The time is shifted by the offset, and the offset is written as a sign with hours and
    // minutes; with no offset the time is UTC, written with +00:00.
    EXPECT_EQ(XMPWriter::timestamp(july5, 7200), "2019-07-05T14:03:09+02:00");
    EXPECT_EQ(XMPWriter::timestamp(july5, std::nullopt), "2019-07-05T12:03:09+00:00");
    // 64800 seconds (18 hours) is the largest offset accepted, and it can move the local date
    // forward a day. 64801 in either direction falls back to UTC, and so does INT64_MIN, without
    // overflowing.
    EXPECT_EQ(XMPWriter::timestamp(july5, 64800), "2019-07-06T06:03:09+18:00");
    EXPECT_EQ(XMPWriter::timestamp(july5, 64801), "2019-07-05T12:03:09+00:00");
    EXPECT_EQ(XMPWriter::timestamp(july5, -64801), "2019-07-05T12:03:09+00:00");
    EXPECT_EQ(XMPWriter::timestamp(july5, INT64_MIN), "2019-07-05T12:03:09+00:00");
    // -34200 seconds is minus 9 hours 30 minutes, so 12:03:09 UTC becomes 02:33:09 with -09:30.
    EXPECT_EQ(XMPWriter::timestamp(july5, -34200), "2019-07-05T02:33:09-09:30");
    // Fractions are floored: -0.5 s goes back to the previous second, while +0.9 s stays in the
    // same second.
    EXPECT_EQ(XMPWriter::timestamp(Date::fromUnix(-0.5), std::nullopt), "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(XMPWriter::timestamp(july5 + 0.9, std::nullopt), "2019-07-05T12:03:09+00:00");
    // 0500-01-01 00:00:00 UTC (proleptic Gregorian)
    EXPECT_EQ(XMPWriter::timestamp(Date::fromUnix(-46388678400.0), std::nullopt), "0500-01-01T00:00:00+00:00");
    // Only the year field is checked: a value just inside the limit still gives year 0000. At
    // ±1e11 seconds, NaN or infinity the result is empty text, which callers treat as leave the
    // property out.
    EXPECT_EQ(XMPWriter::timestamp(Date::fromUnix(-99'999'999'999.0), std::nullopt).substr(0, 5), "0000-");
    EXPECT_EQ(XMPWriter::timestamp(Date::fromUnix(1e11), std::nullopt), "");
    EXPECT_EQ(XMPWriter::timestamp(Date::fromUnix(-1e11), std::nullopt), "");
    EXPECT_EQ(XMPWriter::timestamp(Date{std::nan("")}, std::nullopt), "");
    EXPECT_EQ(XMPWriter::timestamp(Date{INFINITY}, std::nullopt), "");
}

TEST(XMPWriter, CoordinatesDigitsAndEscaping) {
    // Degrees are written whole, the rest as minutes with six decimals, then the letter for the
    // sign, with zero taking the positive letter. For example -122.5 gives 122 degrees and 0.5 ×
    // 60 = 30 minutes, west.
    EXPECT_EQ(XMPWriter::gpsCoordinate(-33.8568, 'N', 'S'), "33,51.408000S");
    EXPECT_EQ(XMPWriter::gpsCoordinate(0.0, 'E', 'W'), "0,0.000000E");
    EXPECT_EQ(XMPWriter::gpsCoordinate(-122.5, 'E', 'W'), "122,30.000000W");
    // twoDigits pads to at least two digits and never cuts a longer number.
    EXPECT_EQ(XMPWriter::twoDigits(0), "00");
    EXPECT_EQ(XMPWriter::twoDigits(9), "09");
    EXPECT_EQ(XMPWriter::twoDigits(10), "10");
    EXPECT_EQ(XMPWriter::twoDigits(123), "123");

    // The five XML special characters become entities.
    EXPECT_EQ(XMPWriter::escape("Tom & Jerry <3"), "Tom &amp; Jerry &lt;3");
    EXPECT_EQ(XMPWriter::escape("a>\"'"), "a&gt;&quot;&apos;");
    // Control characters other than tab, LF and CR are removed, NUL included; the string with an
    // embedded NUL needs its explicit length of 3.
    EXPECT_EQ(XMPWriter::escape("k\x07w\tx\ny\rz"), "kw\tx\ny\rz");
    EXPECT_EQ(XMPWriter::escape(std::string("a\0b", 3)), "ab");
    // U+FFFE and U+FFFF are removed, but U+1FFFE and other characters are kept; an invalid byte
    // becomes U+FFFD, and DEL (0x7F) passes through unchanged.
    EXPECT_EQ(XMPWriter::escape("a\uFFFEb\uFFFFc\U0001FFFE\u00E9"), "abc\U0001FFFE\u00E9");
    EXPECT_EQ(XMPWriter::escape("bad\xff"), "bad\uFFFD");
    EXPECT_EQ(XMPWriter::escape("\x7f"), "\x7f");
}

// Every hostile name, in every text property, gives well-formed XML whose
// text a parser reads back as written.
TEST(XMPWriter, WellFormedForHostileNames) {
    // Each text property gets the name, with a different suffix each, so title and file name can
    // be told apart after parsing.
    for (const auto& name : testsupport::hostileExportNames()) {
        Asset a(1, name, "", name);
        a.title = name + "x";
        a.caption = name + "y";
        a.keywords = {name, "k"};
        a.people = {name};
        a.originalFileName = name + "z";
        const std::string text = textFor(a, {name + " / " + name});
        // The packet must be valid UTF-8 before parsing, whatever bytes the name held.
        ASSERT_TRUE(platform::text::isValidUTF8(text));
        // XML_PARSE_NONET keeps the parser off the network, and the two silencing flags stop
        // libxml2 printing its own diagnostics; a null document is the test's only sign of
        // ill-formed input.
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "sidecar.xmp", "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ASSERT_NE(doc, nullptr) << "not well-formed for: " << name;
        xmlNode* root = xmlDocGetRootElement(doc);
        // The parsed text must equal readerView of the input: what survives escaping, after the
        // parser's line-end normalisation.
        EXPECT_EQ(elementText(root, "http://purl.org/dc/elements/1.1/", "title"), readerView(name + "x")) << name;
        EXPECT_EQ(elementText(root, "https://ns.snapwarden.example/xmp/1.0/", "OriginalFileName"),
                  readerView(name + "z"))
            << name;
        // Reached only when a document exists, since the ASSERT above returns first when parsing
        // failed.
        xmlFreeDoc(doc);
    }
}

// A real XMP reader reads what the sidecars of a small export say.
TEST(XMPWriter, ExiftoolReadsTheSidecars) {
    // Skipped rather than failed when exiftool is not on the PATH.
    if (!platform::programExists("exiftool")) GTEST_SKIP() << "exiftool is not installed (libimage-exiftool-perl)";
    testsupport::TempDir dir;

    Asset full(1, "AAAA-1", "", "IMG_0001.HEIC");
    full.title = "Sunset & <sea>";
    full.caption = "Caf\u00E9 \"Mar\" \u6F22";
    full.keywords = {"beach", "Anna"};
    full.people = {"Anna", "Ben"};
    full.isFavorite = true;
    full.dateCreated = july5;
    full.dateModified = july5 + 3600;
    full.timeZoneOffset = -34200;
    full.latitude = -33.8568;
    full.longitude = 151.2153;

    Asset bare(2, "BBBB-2", "", "IMG_0002.JPG");
    bare.isHidden = true;

    Asset north(3, "CCCC-3", "", "IMG_0003.JPG");
    // Index 11 must stay the entry whose filtered form is the title expected near the end of this
    // test.
    north.title = testsupport::hostileExportNames()[11];  // control characters and an escape sequence
    north.latitude = 48.8584;
    north.longitude = -2.2945;
    north.dateCreated = Date::fromUnix(0);

    struct Sidecar {
        std::string file;
        std::string text;
    };
    // The files are passed to exiftool in this order and its JSON array follows that order, so
    // json[0], json[1] and json[2] match these entries.
    const std::vector<Sidecar> sidecars = {
        {"IMG_0001.xmp", textFor(full, {"Trips / 2019"})},
        {"IMG_0002.xmp", textFor(bare)},
        {"IMG_0003.xmp", textFor(north)},
    };
    // -j asks for JSON, -n for numeric values (coordinates come back as signed decimal degrees,
    // the rating as a number), -G1 prefixes each key with its group such as XMP-dc, and -charset
    // UTF8 keeps non-ASCII text intact.
    std::vector<std::string> argv = {"exiftool", "-j", "-n", "-G1", "-struct", "-charset", "UTF8"};
    for (const auto& s : sidecars) {
        // writeWholeFile is expected to return 0; any other value stops the test before exiftool
        // runs.
        ASSERT_EQ(ExportFolderRecords::writeWholeFile(s.text, dir / s.file), 0);
        argv.push_back((dir / s.file).string());
    }
    platform::RunOptions run;
    run.argv = argv;
    run.searchPath = true;
    run.timeout = std::chrono::seconds(60);
    run.captureStderr = true;
    auto result = platform::runProgram(run);
    // The run must end normally with status 0; stderr is captured so that a failure shows
    // exiftool's own message.
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    auto json = nlohmann::json::parse(result.out);
    ASSERT_EQ(json.size(), 3u);

    const auto& f = json[0];
    EXPECT_EQ(f["XMP-dc:Title"], "Sunset & <sea>");
    EXPECT_EQ(f["XMP-dc:Description"], "Caf\u00E9 \"Mar\" \u6F22");
    // The people follow the keywords in Subject, and the name already present as a keyword is not
    // repeated.
    EXPECT_EQ(f["XMP-dc:Subject"], nlohmann::json({"beach", "Anna", "Ben"}));
    EXPECT_EQ(f["XMP-iptcExt:PersonInImage"], nlohmann::json({"Anna", "Ben"}));
    EXPECT_EQ(f["XMP-xmp:Rating"], 5);
    EXPECT_EQ(f["XMP-snapwarden:Favorite"], true);
    EXPECT_EQ(f["XMP-snapwarden:Hidden"], false);
    // The offset of -34200 gives local times with -09:30, which exiftool writes with colons in the
    // date; the modify date, an hour later, reads 03:33:09.
    EXPECT_EQ(f["XMP-photoshop:DateCreated"], "2019:07:05 02:33:09-09:30");
    EXPECT_EQ(f["XMP-xmp:CreateDate"], "2019:07:05 02:33:09-09:30");
    EXPECT_EQ(f["XMP-exif:DateTimeOriginal"], "2019:07:05 02:33:09-09:30");
    EXPECT_EQ(f["XMP-xmp:ModifyDate"], "2019:07:05 03:33:09-09:30");
    // A tolerance of 1e-6 degrees is far wider than the rounding of minutes to six decimals, which
    // moves a value by at most 5e-7 minutes, about 8e-9 degrees.
    EXPECT_NEAR(f["XMP-exif:GPSLatitude"].get<double>(), -33.8568, 1e-6);
    EXPECT_NEAR(f["XMP-exif:GPSLongitude"].get<double>(), 151.2153, 1e-6);
    EXPECT_EQ(f["XMP-snapwarden:AssetUUID"], "AAAA-1");
    EXPECT_EQ(f["XMP-snapwarden:Albums"], nlohmann::json({"Trips / 2019"}));

    const auto& b = json[1];
    // The bare asset has no title, rating or position, so exiftool reports none of those keys.
    EXPECT_FALSE(b.contains("XMP-dc:Title"));
    EXPECT_FALSE(b.contains("XMP-xmp:Rating"));
    EXPECT_FALSE(b.contains("XMP-exif:GPSLatitude"));
    EXPECT_EQ(b["XMP-snapwarden:Favorite"], false);
    EXPECT_EQ(b["XMP-snapwarden:Hidden"], true);

    const auto& n = json[2];
    // exiftool returns tab, LF and CR as written, and the name's other control characters are
    // gone.
    EXPECT_EQ(n["XMP-dc:Title"], "tab\there\nline\rreturnbell[31m");
    // With no offset, the capture time is written in UTC with +00:00.
    EXPECT_EQ(n["XMP-photoshop:DateCreated"], "1970:01:01 00:00:00+00:00");
    EXPECT_NEAR(n["XMP-exif:GPSLatitude"].get<double>(), 48.8584, 1e-6);
    EXPECT_NEAR(n["XMP-exif:GPSLongitude"].get<double>(), -2.2945, 1e-6);
}
