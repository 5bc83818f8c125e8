/*
 * Turns arbitrary text into a file name that stays within byte and UTF-16 limits. safeFileName
 * composes the text and maps each scalar through appendCleaned. It then collapses white space,
 * trims dots and spaces, composes again, and truncates by whole grapheme clusters, keeping a plain
 * extension. A name whose first part is a reserved device name gets "_", and the fallback is
 * returned whenever nothing survives.
 */
#include "exhibit-engine/bundle/ExportNames.h"

#include <algorithm>
#include <optional>

#include "platform/TextUnicode.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace tu = platform::text;

namespace courtleaf::BundleExporter {

namespace {

// Zero-width non-joiner, zero-width joiner and the tag characters survive the format-character
// rule.
bool keptFormatScalar(char32_t c) { return c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F); }

// Step 2 of the clean-up: one scalar mapped to its replacement.
void appendCleaned(std::string& out, char32_t c) {
    // Example: a:b*?"c becomes a-b'c, and a tab becomes a space that collapseWhiteSpace later
    // merges.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        out += ' ';
    } else if (platform::text::isFormatCategory(c) && !keptFormatScalar(c)) {
        out += ' ';
    } else if (c == '/' || c == '\\' || c == ':' || c == '|' || c == '<' || c == '>') {
        out += '-';
    } else if (c == '*' || c == '?') {
        // dropped
    } else if (c == '"') {
        out += '\'';
    } else {
        platform::text::appendUTF8(out, c);
    }
}

char32_t firstScalar(std::string_view cluster) {
    std::size_t i = 0;
    return cluster.empty() ? 0 : platform::text::scalarAt(cluster, i);
}

// Pieces between white-space characters, joined by single spaces.
std::string collapseWhiteSpace(const std::string& text) {
    std::string out;
    bool pendingSpace = false;
    // A cluster is judged by its first scalar, and leading and trailing white space vanish: "  a
    // \t b " gives "a b".
    for (const std::string_view cluster : tu::graphemeClusters(text)) {
        if (tu::isWhiteSpace(firstScalar(cluster))) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out.append(cluster);
    }
    return out;
}

// The extension that truncateName keeps: 1 to 10 characters after the last
// ".", each scalar alphabetic or an ASCII digit.
std::optional<std::string> plainExtension(std::string_view name) {
    const auto slash = name.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = component.rfind('.');
    // A leading dot marks a hidden name, not an extension. Example: "report.tar.gz" gives "gz",
    // while "notes.v1-2" gives none because of the "-".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = component.substr(dot + 1);
    if (extension.empty()) return std::nullopt;
    if (tu::graphemeClusters(extension).size() > 10) return std::nullopt;
    for (const char32_t c : tu::toScalars(extension))
        if (!((c >= '0' && c <= '9') || platform::text::isAlphabetic(c))) return std::nullopt;
    return std::string(extension);
}

}  // namespace

std::string trimDotsAndSpaces(std::string_view text) {
    const auto clusters = tu::graphemeClusters(text);
    std::size_t first = 0, last = clusters.size();
    // Only clusters that are exactly "." or " " are trimmed, so "..a b. " gives "a b".
    const auto trimmed = [](std::string_view c) { return c == "." || c == " "; };
    while (first < last && trimmed(clusters[first])) ++first;
    while (last > first && trimmed(clusters[last - 1])) --last;
    if (first == last) return {};
    const char* begin = clusters[first].data();
    const char* end = clusters[last - 1].data() + clusters[last - 1].size();
    return std::string(begin, end);
}

const std::set<std::string>& reservedNames() {
    // Built once; holds CON, PRN, AUX, NUL, and COM and LPT followed by a digit or by superscript
    // one to three.
    static const std::set<std::string> names = [] {
        std::set<std::string> set{"CON", "PRN", "AUX", "NUL"};
        for (const char* prefix : {"COM", "LPT"}) {
            for (char digit = '0'; digit <= '9'; ++digit) set.insert(std::string(prefix) + digit);
            for (const char* superscript : {"\u00B9", "\u00B2", "\u00B3"}) set.insert(std::string(prefix) + superscript);
        }
        return set;
    }();
    return names;
}

std::string truncateName(std::string_view name, std::size_t maxBytes, std::size_t maxUTF16, bool keepExtension) {
    // Names within both the byte and the UTF-16 limit come back untouched.
    if (name.size() <= maxBytes && static_cast<std::size_t>(tu::utf16Length(name)) <= maxUTF16) return std::string(name);
    std::string_view stem = name;
    std::string suffix;
    if (keepExtension) {
        if (const auto extension = plainExtension(name)) {
            suffix.push_back('.');
            suffix.append(*extension);
            stem = name.substr(0, name.size() - suffix.size());
        }
    }
    // Room is signed, so an extension longer than a limit leaves no room and the stem is emptied.
    // Example: "abcdefghij.pdf" at 8 bytes keeps ".pdf", takes four clusters and gives "abcd.pdf".
    const long long byteRoom = static_cast<long long>(maxBytes) - static_cast<long long>(suffix.size());
    const long long unitRoom = static_cast<long long>(maxUTF16) - tu::utf16Length(suffix);
    long long bytes = 0, units = 0;
    std::size_t taken = 0;
    for (const std::string_view cluster : tu::graphemeClusters(stem)) {
        const long long clusterUnits = tu::utf16Length(cluster);
        if (bytes + static_cast<long long>(cluster.size()) > byteRoom || units + clusterUnits > unitRoom) break;
        bytes += static_cast<long long>(cluster.size());
        units += clusterUnits;
        taken += cluster.size();
    }
    const std::string kept = trimDotsAndSpaces(stem.substr(0, taken));
    // A stem that trims to nothing gives an empty result, not a bare extension.
    if (kept.empty()) return {};
    std::string out = kept;
    out.append(suffix);
    return out;
}

std::string safeFileName(std::string_view name, std::string_view fallback, std::size_t maxBytes, std::size_t maxUTF16) {
    std::string cleaned;
    if (!name.empty()) {
        const std::string composed = platform::text::nfc(name);
        cleaned.reserve(composed.size());
        for (std::size_t i = 0; i < composed.size();) appendCleaned(cleaned, platform::text::scalarAt(composed, i));
    }
    // Replacing, dropping and collapsing characters can bring marks together
    // that compose or reorder, so the cleaned text is composed once more.
    std::string text = trimDotsAndSpaces(platform::text::nfc(trimDotsAndSpaces(collapseWhiteSpace(cleaned))));
    // Limits below 8 are raised to 8.
    const std::size_t byteLimit = std::max<std::size_t>(maxBytes, 8), unitLimit = std::max<std::size_t>(maxUTF16, 8);
    text = trimDotsAndSpaces(truncateName(text, byteLimit, unitLimit, true));
    if (text.empty()) return std::string(fallback);

    // A device name gets "_" after its first part. The mark must fit too: a
    // name that already fills a limit is cut by one more unit first.
    for (std::size_t cut = 1;; ++cut) {
        const auto dot = text.find('.');
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        const std::string part =
            platform::text::uppercased(platform::text::trimHorizontalSpace(std::string_view(text).substr(0, end)));
        // The part before the first dot is compared trimmed and uppercased, so "con .txt" also
        // counts as reserved.
        if (reservedNames().count(part) == 0) break;
        if (text.size() < byteLimit && static_cast<std::size_t>(tu::utf16Length(text)) < unitLimit) {
            // The mark goes where the first part ends: "con.txt" gives "con_.txt".
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(end), '_');
            break;
        }
        // Each round cuts one more unit: "COM1.txt" with limits of 8 is cut to "COM.txt", which is
        // no longer reserved. Once the cut reaches a limit, the fallback is used.
        if (cut >= byteLimit || cut >= unitLimit) return std::string(fallback);
        text = trimDotsAndSpaces(truncateName(text, byteLimit - cut, unitLimit - cut, true));
        if (text.empty()) return std::string(fallback);
    }
    return text;
}

}  // namespace courtleaf::BundleExporter
