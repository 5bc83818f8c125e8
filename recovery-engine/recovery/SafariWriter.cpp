#include "recovery-engine/recovery/SafariWriter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <set>

#include "platform/Text.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryText.h"

namespace vantor {

namespace {

const std::set<std::string>& linkSchemes() {
    static const std::set<std::string> schemes = {"http", "https", "ftp", "file", "about"};
    return schemes;
}

constexpr const char* header =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
    "<!-- This is an automatically generated file. It will be read and overwritten. DO NOT EDIT! -->\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
    "<TITLE>Bookmarks</TITLE>\n"
    "<H1>Bookmarks</H1>\n";

template <typename Keep>
std::string trimmedBy(std::string_view text, Keep isSpace) {
    std::size_t begin = text.size(), end = 0;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(text.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (isSpace(c)) continue;
        if (begin == text.size()) begin = static_cast<std::size_t>(start);
        end = static_cast<std::size_t>(i);
    }
    return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

bool outerSpace(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int8_t t = u_charType(c);
    return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

bool innerSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Whole seconds since 1970, when the date can be written as ADD_DATE.
std::optional<long long> unixSeconds(const platform::Date& date) {
    const double seconds = std::trunc(date.unixSeconds());
    if (!std::isfinite(seconds) || seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
    return static_cast<long long>(seconds);
}

}  // namespace

bool SafariWriter::containsSpaceOrControl(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

std::optional<std::string> SafariWriter::usableAddress(std::string_view address) {
    std::string trimmed = trimmedBy(address, outerSpace);
    if (trimmed.empty() || containsSpaceOrControl(trimmed)) return std::nullopt;
    // The first non-empty piece before a colon is the scheme.
    std::string_view rest(trimmed);
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const std::string scheme = platform::text::lowercased(rest.substr(0, rest.find(':')));
    if (!linkSchemes().count(scheme)) return std::nullopt;
    return trimmed;
}

std::string SafariWriter::escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

SafariWriter::Folder& SafariWriter::Folder::child(const std::string& childName) {
    for (const auto& existing : children) {
        if (existing->name == childName) return *existing;
    }
    children.push_back(std::make_unique<Folder>(childName));
    return *children.back();
}

void SafariWriter::Folder::render(int depth, std::string& out) const {
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    out += indent + "<DL><p>\n";
    for (const Link& link : links) {
        out += indent + "    <DT><A HREF=\"" + escapeHTML(link.url) + "\"";
        if (link.added) {
            if (const auto seconds = unixSeconds(*link.added)) out += " ADD_DATE=\"" + std::to_string(*seconds) + "\"";
        }
        out += ">" + escapeHTML(link.title) + "</A>\n";
    }
    for (const auto& sub : children) {
        out += indent + "    <DT><H3>" + escapeHTML(sub->name) + "</H3>\n";
        sub->render(depth + 1, out);
    }
    out += indent + "</DL><p>\n";
}

std::string SafariWriter::bookmarksHTML(const std::vector<TabGroup>& tabGroups, const std::vector<Bookmark>& bookmarks,
                                        std::vector<RecoveryNote>& notes) const {
    Folder root;
    int refused = 0;
    const auto linkOf = [](const std::string& title, const std::string& address, std::optional<platform::Date> added) {
        return Folder::Link{title.empty() ? address : title, address, added};
    };
    for (const Bookmark& bookmark : bookmarks) {
        if (bookmark.isReadingList) continue;
        const auto address = usableAddress(bookmark.url);
        if (!address) {
            ++refused;
            continue;
        }
        Folder* folder = &root;
        for (const std::string& name : bookmark.folders) folder = &folder->child(name);
        folder->links.push_back(linkOf(bookmark.title, *address, bookmark.added));
    }
    for (const Bookmark& bookmark : bookmarks) {
        if (!bookmark.isReadingList) continue;
        const auto address = usableAddress(bookmark.url);
        if (!address) {
            ++refused;
            continue;
        }
        root.child("Reading List (recovered)").links.push_back(linkOf(bookmark.title, *address, bookmark.added));
    }
    for (const TabGroup& group : tabGroups) {
        Folder& groups = root.child("Tab Groups");
        std::string name = group.profile ? *group.profile + ": " : std::string();
        name += group.title.empty() ? std::string("Untitled tab group") : group.title;
        Folder& folder = groups.child(name);
        for (const Tab& tab : group.tabs) {
            const auto address = usableAddress(tab.url);
            if (!address) {
                ++refused;
                continue;
            }
            folder.links.push_back(linkOf(tab.title, *address, std::nullopt));
        }
    }
    if (refused > 0) {
        notes.push_back({RecoveryNote::Severity::dropped, std::nullopt,
                         std::to_string(refused) +
                             " item(s) with a web address that is not a normal link (javascript:, data: or empty) were "
                             "left out."});
    }
    std::string out = header;
    root.render(0, out);
    return out;
}

std::string SafariWriter::urlList(const std::vector<Tab>& tabs) const {
    std::string out;
    for (const Tab& tab : tabs) {
        const auto address = usableAddress(tab.url);
        if (!address) continue;
        std::string title = tab.title;
        for (char& c : title) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        }
        title = trimmedBy(title, innerSpace);
        if (!title.empty()) out += "# " + title + "\n";
        out += *address + "\n";
    }
    return out;
}

RecoveryResult SafariWriter::recoverSafari(const std::vector<TabGroup>& tabGroups, const std::vector<Bookmark>& bookmarks,
                                           const RecoveryFolder& destination, const RunControl& control) const {
    if (tabGroups.empty() && bookmarks.empty()) throw RecoveryError::nothingToWrite();
    RecoveryResult result;
    const std::string html = bookmarksHTML(tabGroups, bookmarks, result.notes);
    result.files.push_back(destination.write(html, "Safari Bookmarks.html"));
    if (!tabGroups.empty()) {
        const RecoveryFolder lists(destination.url() / "Tab group URLs", RecoveryFolder::currentHome());
        for (const TabGroup& group : tabGroups) {
            control.checkCancelled();
            result.files.push_back(
                lists.write(urlList(group.tabs), RecoveryText::safeFileName(group.title, "Tab group", 100, 200) + ".txt"));
        }
        result.notes.push_back({RecoveryNote::Severity::info, std::nullopt,
                                "Safari cannot import tab groups. They are in the bookmarks file as folders under \"Tab "
                                "Groups\" and as one URL list per group; they come back as bookmark folders, not as tab "
                                "groups."});
    }
    result.notes.push_back({RecoveryNote::Severity::info, std::nullopt,
                            "Safari can import Safari Bookmarks.html as bookmarks (File > Import Browsing Data from File "
                            "or Folder\u2026; older macOS: File > Import From > Bookmarks HTML File)."});
    result.itemCount = static_cast<int>(tabGroups.size() + bookmarks.size());
    return result;
}

}  // namespace vantor
