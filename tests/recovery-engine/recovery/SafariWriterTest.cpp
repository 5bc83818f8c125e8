#include "recovery-engine/recovery/SafariWriter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/sources/VantorError.h"
#include "support/RecoveryPython.h"
#include "support/TempDir.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using Bookmark = SafariWriter::Bookmark;
using TabGroup = SafariWriter::TabGroup;
using Tab = SafariWriter::Tab;

const std::string header =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<!-- This is an automatically generated file. It will be read and overwritten. DO NOT EDIT! -->\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<TITLE>Bookmarks</TITLE>\n"
    "<H1>Bookmarks</H1>\n";

TEST(SafariWriterTest, UsableAddresses) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  https://example.com/\n", "https://example.com/"},
        {"https://exa mple.com", std::nullopt},
        {"https://a.com/\tx", std::nullopt},
        {"https://a.com/\nx", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"data:text/html,hi", std::nullopt},
        {"mailto:a@b.c", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"example.com", std::nullopt},
        {"about", "about"},
        {"HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM"},
        {"about:blank", "about:blank"},
        {"::http:x", "::http:x"},
        {":", std::nullopt},
        {"ftp://f\x7f", std::nullopt},
        {"\u2003file:///tmp/x\u0085", "file:///tmp/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(SafariWriter::usableAddress(in), out) << in;
    EXPECT_FALSE(SafariWriter::containsSpaceOrControl(""));
    EXPECT_EQ(SafariWriter::escapeHTML("A & <B> \"q\" 'a' &amp;"), "A &amp; &lt;B&gt; &quot;q&quot; 'a' &amp;amp;");
}

TEST(SafariWriterTest, TreeLayout) {
    const SafariWriter writer;
    std::vector<RecoveryNote> notes;
    const std::vector<Bookmark> bookmarks = {
        {"In Bar", "https://bar.example/", {"Bar"}, false, platform::Date::fromUnix(1.9)},
        {"In Sub", "https://sub.example/?a=1&b=\"2\"", {"Bar", "Sub"}, false, std::nullopt},
        {"A & <B>", "https://top.example/", {}, false, std::nullopt},
        {"", "http://untitled.example/", {}, false, std::nullopt},
    };
    const std::string html = writer.bookmarksHTML({}, bookmarks, notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(html, header +
                        "<DL><p>\n"
                        "    <DT><A HREF=\"https://top.example/\">A &amp; &lt;B&gt;</A>\n"
                        "    <DT><A HREF=\"http://untitled.example/\">http://untitled.example/</A>\n"
                        "    <DT><H3>Bar</H3>\n"
                        "    <DL><p>\n"
                        "        <DT><A HREF=\"https://bar.example/\" ADD_DATE=\"1\">In Bar</A>\n"
                        "        <DT><H3>Sub</H3>\n"
                        "        <DL><p>\n"
                        "            <DT><A HREF=\"https://sub.example/?a=1&amp;b=&quot;2&quot;\">In Sub</A>\n"
                        "        </DL><p>\n"
                        "    </DL><p>\n"
                        "</DL><p>\n");
    EXPECT_EQ(header.size(), 244u);

    // Refused addresses are counted once, among bookmarks and tabs.
    std::vector<Bookmark> refused = {{"j", "javascript:x", {}, false, {}}, {"d", "data:x", {}, false, {}},
                                     {"e", "", {}, true, {}}};
    const std::vector<TabGroup> groups = {{"", std::string("Work"), {{"bad", "mailto:x"}}}};
    const std::string mixed = writer.bookmarksHTML(groups, refused, notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].message,
              "4 item(s) with a web address that is not a normal link (javascript:, data: or empty) were left out.");
    EXPECT_NE(mixed.find("<DT><H3>Work: Untitled tab group</H3>"), std::string::npos);
    EXPECT_EQ(mixed.find("Reading List (recovered)"), std::string::npos);

    notes.clear();
    const std::vector<TabGroup> emptyProfile = {{"G", std::string(""), {}}};
    EXPECT_NE(writer.bookmarksHTML(emptyProfile, {}, notes).find("<DT><H3>: G</H3>"), std::string::npos);
}

TEST(SafariWriterTest, UrlLists) {
    const SafariWriter writer;
    EXPECT_EQ(writer.urlList({{"Line\none", " https://a.example/ "},
                              {"", "https://b.example/"},
                              {" \t ", "https://c.example/"},
                              {"bad", "javascript:x"},
                              {"\u3000Wide\u3000", "about:blank"}}),
              "# Line one\nhttps://a.example/\nhttps://b.example/\nhttps://c.example/\n# Wide\nabout:blank\n");
    EXPECT_EQ(writer.urlList({}), "");
}

// Rebuilds the bookmark tree as a browser's importer would: folders from H3,
// links from A, nesting from DL.
const char* treeScript = R"PY(
import json, sys
from html.parser import HTMLParser
class Tree(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = {'name': '', 'links': [], 'folders': []}
        self.stack = [self.root]
        self.pending = None
        self.text = None
        self.link = None
    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'h3':
            self.text = ''
        elif tag == 'a':
            self.link = {'href': attrs.get('href'), 'add_date': attrs.get('add_date')}
            self.text = ''
        elif tag == 'dl' and self.pending is not None:
            self.stack.append(self.pending)
            self.pending = None
    def handle_endtag(self, tag):
        if tag == 'h3':
            folder = {'name': self.text, 'links': [], 'folders': []}
            self.stack[-1]['folders'].append(folder)
            self.pending = folder
            self.text = None
        elif tag == 'a':
            self.link['title'] = self.text
            self.stack[-1]['links'].append(self.link)
            self.text = None
        elif tag == 'dl' and len(self.stack) > 1:
            self.stack.pop()
    def handle_data(self, data):
        if self.text is not None:
            self.text += data
raw = open(sys.argv[1], 'rb').read()
assert b'\r' not in raw and not raw.startswith(b'\xef\xbb\xbf')
tree = Tree()
tree.feed(raw.decode('utf-8'))
print(json.dumps(tree.root))
)PY";

TEST(SafariWriterTest, RecoverSafariReadByHtmlParser) {
    testsupport::TempDir dir("safari");
    RecoveryJournal::begin(dir / "journal");
    const RecoveryFolder folder(dir / "out", dir / "home");
    const std::vector<Bookmark> bookmarks = {
        {"News & \"Views\" <daily>", "https://news.example/?a=1&b=2", {"Favorites", "News"}, false,
         platform::Date::fromUnix(1700000000.5)},
        {"Top", "https://top.example/", {}, false, std::nullopt},
        {"Menu", "https://menu.example/", {"Bookmarks Menu"}, false, std::nullopt},
        {"Fav", "https://fav.example/", {"Favorites"}, false, std::nullopt},
        {"Later", "https://later.example/", {"ignored"}, true, platform::Date::fromUnix(1600000000)},
        {"Bad", "javascript:void(0)", {}, false, std::nullopt},
    };
    const std::vector<TabGroup> groups = {
        {"Trip \u2708", std::nullopt, {{"Flights", "https://fly.example/"}, {"Bad", "data:x"}}},
        {"", std::string("Work"), {}},
        {"", std::string("Work"), {{"Shared", "https://shared.example/"}}},
    };
    RunControl control;
    const auto result = SafariWriter().recoverSafari(groups, bookmarks, folder, control);
    ASSERT_EQ(result.files.size(), 4u);
    EXPECT_EQ(result.files[0], dir / "out/Safari Bookmarks.html");
    EXPECT_EQ(result.files[1], dir / "out/Tab group URLs/Trip \u2708.txt");
    EXPECT_EQ(result.files[2], dir / "out/Tab group URLs/Tab group.txt");
    EXPECT_EQ(result.files[3], dir / "out/Tab group URLs/Tab group 2.txt");
    EXPECT_EQ(testsupport::readFile(result.files[1]), "# Flights\nhttps://fly.example/\n");
    EXPECT_EQ(testsupport::readFile(result.files[2]), "");
    EXPECT_EQ(result.itemCount, 9);
    ASSERT_EQ(result.notes.size(), 3u);
    EXPECT_EQ(result.notes[0].severity, RecoveryNote::Severity::dropped);
    EXPECT_TRUE(result.notes[0].message.starts_with("2 item(s)"));
    EXPECT_EQ(result.notes[2].message,
              "Safari can import Safari Bookmarks.html as bookmarks (File > Import Browsing Data from File or Folder\u2026; "
              "older macOS: File > Import From > Bookmarks HTML File).");

    const auto run = testsupport::runDebianPython(treeScript, {result.files[0].string()});
    ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
    const auto expected = nlohmann::json::parse(R"J({"name": "", "links": [
        {"href": "https://top.example/", "add_date": null, "title": "Top"}],
      "folders": [
        {"name": "Favorites", "links": [{"href": "https://fav.example/", "add_date": null, "title": "Fav"}],
         "folders": [{"name": "News", "links": [{"href": "https://news.example/?a=1&b=2", "add_date": "1700000000",
                                                  "title": "News & \"Views\" <daily>"}], "folders": []}]},
        {"name": "Bookmarks Menu", "links": [{"href": "https://menu.example/", "add_date": null, "title": "Menu"}],
         "folders": []},
        {"name": "Reading List (recovered)",
         "links": [{"href": "https://later.example/", "add_date": "1600000000", "title": "Later"}], "folders": []},
        {"name": "Tab Groups", "links": [], "folders": [
          {"name": "Trip \u2708", "links": [{"href": "https://fly.example/", "add_date": null, "title": "Flights"}],
           "folders": []},
          {"name": "Work: Untitled tab group",
           "links": [{"href": "https://shared.example/", "add_date": null, "title": "Shared"}], "folders": []}]}]})J");
    EXPECT_EQ(nlohmann::json::parse(run.out), expected);

    // Only Reading List items: no lists, only the last note.
    const auto reading = SafariWriter().recoverSafari({}, {bookmarks[4]}, folder, control);
    EXPECT_EQ(reading.files, std::vector<fs::path>{dir / "out/Safari Bookmarks 2.html"});
    EXPECT_EQ(reading.notes.size(), 1u);
    // Only an empty tab group: both info notes.
    const auto empty = SafariWriter().recoverSafari({{"Empty", std::nullopt, {}}}, {}, folder, control);
    EXPECT_EQ(empty.notes.size(), 2u);
    EXPECT_NE(testsupport::readFile(empty.files[0]).find("<DT><H3>Empty</H3>"), std::string::npos);

    EXPECT_THROW(SafariWriter().recoverSafari({}, {}, folder, control), RecoveryError);
    control.cancel();
    EXPECT_THROW(SafariWriter().recoverSafari(groups, {}, folder, control), VantorError);
    RecoveryJournal::finish();
}

}  // namespace
}  // namespace vantor
