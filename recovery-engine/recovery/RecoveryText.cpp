/*
 * Text helpers for the recovery writers. characterBoundaries finds user-perceived character
 * boundaries with a per-thread ICU character iterator; fold and safeFileName use these boundaries
 * to cut text without splitting a character. escape and parameterValue prepare property texts and
 * parameter values, and contentLines flattens, folds and joins lines with CRLF. safeFileName turns
 * a title into a name with no separators or control characters, bounded in characters and in
 * bytes.
 */
#include "recovery-engine/recovery/RecoveryText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "platform/Text.h"

namespace vantor::RecoveryText {

namespace {

// Byte limits; later lines get a leading space, so they also end up 75 bytes long.
constexpr std::size_t firstLineLimit = 75;
constexpr std::size_t laterLineLimit = 74;

icu::BreakIterator* characterIterator() {
    // One iterator per thread, since setText changes its state; it is null when ICU fails, and
    // callers then fall back to scalars.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return it.get();
}

// The scalars of a valid UTF-8 text, as (offset, length) pairs.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    // Offsets and lengths are in bytes; each pair starts where the previous one ended, so the
    // pairs cover the text.
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(text.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
}

// White space of the first trim: general category Z, U+0009 to U+000D, U+0085.
bool isOuterSpace(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// White space of the later trims: general category Zs and tab.
bool isInnerSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

template <typename IsSpace>
std::string trimmed(std::string_view text, IsSpace isSpace) {
    // begin starts past the end and stays there when every scalar is space, which makes the result
    // empty.
    std::size_t begin = text.size(), end = 0;
    forEachScalar(text, [&](UChar32 c, std::size_t offset, std::size_t length) {
        if (isSpace(c)) return;
        if (begin == text.size()) begin = offset;
        end = offset + length;
    });
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string withoutLeadingDots(std::string_view text) {
    const std::size_t first = text.find_first_not_of('.');
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

}  // namespace

std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds{0};
    if (text.empty()) return bounds;
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; })) {
        // ASCII without CR: one character per byte.
        for (std::size_t i = 1; i <= text.size(); ++i) bounds.push_back(i);
        return bounds;
    }
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    // With no iterator, ut stays null and the scalar fallback below runs.
    UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
    if (ut != nullptr && U_SUCCESS(status)) {
        it->setText(ut, status);
        if (U_SUCCESS(status)) {
            for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
                bounds.push_back(static_cast<std::size_t>(end));
        }
    }
    if (ut != nullptr) {
        // The iterator keeps its own clone of the text; give it an empty one
        // before the caller's bytes go away.
        utext_close(ut);
        it->setText(icu::UnicodeString());
    }
    // The fallback also runs when the iterator did not reach the end of the text.
    if (bounds.size() == 1 || bounds.back() != text.size()) {
        // No iterator: fall back to scalars.
        bounds.assign(1, 0);
        forEachScalar(text, [&](UChar32, std::size_t offset, std::size_t length) { bounds.push_back(offset + length); });
    }
    return bounds;
}

std::string escape(std::string_view text, bool escapingSeparators) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Example with separators escaped: a,b followed by a line feed becomes a\,b\n.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 && c != '\t') {
            // CR and the other controls are dropped.
        } else if ((c == ',' || c == ';') && escapingSeparators) {
            out += '\\';
            out += ch;
        } else {
            out += ch;
        }
    }
    return out;
}

// Double quotes become apostrophes because the value may itself be wrapped in quotes; example:
// Room 1; "A" gives "Room 1; 'A'".
std::string parameterValue(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '"') c = '\'';
    }
    for (char& c : out) {
        if (c == '\n') c = ' ';
    }
    for (char& c : out) {
        if (c == '\r') c = ' ';
    }
    if (out.find_first_of(":;,") != std::string::npos) return '"' + out + '"';
    return out;
}

std::vector<std::string> fold(std::string_view line) {
    // A line of at most 75 bytes stays whole, without folding.
    if (line.size() <= firstLineLimit) return {std::string(line)};
    std::vector<std::string> pieces;
    std::string piece;
    const auto limit = [&] { return pieces.empty() ? firstLineLimit : laterLineLimit; };
    const auto add = [&](std::string_view part) {
        // A piece is closed only when it is not empty, so a part longer than the limit still lands
        // in a piece of its own.
        if (!piece.empty() && piece.size() + part.size() > limit()) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
        piece.append(part);
    };
    const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
    if (ascii) {
        // Without CR (whose pair with LF is the one ASCII cluster of two
        // bytes), every character is one byte.
        for (std::size_t at = 0; at < line.size();) {
            // Example: 200 ASCII bytes give pieces of 75, 74 and 51 bytes, and the last two then
            // get a leading space.
            const std::size_t take = std::min(limit(), line.size() - at);
            pieces.emplace_back(line.substr(at, take));
            at += take;
        }
        for (std::size_t k = 1; k < pieces.size(); ++k) pieces[k].insert(0, 1, ' ');
        return pieces;
    }
    const std::vector<std::size_t> bounds = characterBoundaries(line);
    for (std::size_t k = 1; k < bounds.size(); ++k) {
        const std::string_view character = line.substr(bounds[k - 1], bounds[k] - bounds[k - 1]);
        // A character of up to 74 bytes fits on any line; one of 75 bytes fits only as the first
        // thing on the first line.
        if (character.size() <= laterLineLimit || (piece.empty() && character.size() <= limit())) {
            add(character);
            continue;
        }
        // Wider than any line: its scalars go one by one.
        forEachScalar(character, [&](UChar32, std::size_t offset, std::size_t length) {
            add(character.substr(offset, length));
        });
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    for (std::size_t k = 1; k < pieces.size(); ++k) pieces[k].insert(0, 1, ' ');
    return pieces;
}

std::string contentLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        // CR and LF inside a logical line become spaces, so only the CRLF added here ends lines.
        std::string flat = line;
        for (char& c : flat) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        for (const std::string& physical : fold(flat)) {
            out += physical;
            out += "\r\n";
        }
    }
    return out;
}

std::string safeFileName(std::string_view title, std::string_view fallback, int maxCharacters, int maxBytes) {
    // Invalid UTF-8 is repaired first, because forEachScalar expects valid text.
    const std::string valid = platform::text::repairUTF8(title);
    std::string name;
    name.reserve(valid.size());
    forEachScalar(valid, [&](UChar32 c, std::size_t offset, std::size_t length) {
        // Path separators, colons, backslashes and control characters each become a hyphen.
        if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7F)
            name += '-';
        else
            name.append(valid, offset, length);
    });
    // Trimming and dropping leading dots alternate until neither changes the
    // name, so that ". .name" cannot come out as a hidden ".name".
    for (;;) {
        // Example: ". .name" loses its dot to give " .name", the trim gives ".name", then "name",
        // and the next pass changes nothing.
        std::string next = withoutLeadingDots(trimmed(name, isOuterSpace));
        if (next == name) break;
        name = std::move(next);
    }
    // The fallback is taken as given, without the replacements above.
    if (name.empty()) name = std::string(fallback);

    std::vector<std::size_t> bounds = characterBoundaries(name);
    const std::size_t characters = bounds.size() - 1;
    if (maxCharacters >= 0 && characters > static_cast<std::size_t>(maxCharacters)) {
        // The name is cut at a character boundary and then trimmed of inner spaces: five
        // characters of "abcd e f" give "abcd".
        name = trimmed(std::string_view(name).substr(0, bounds[static_cast<std::size_t>(maxCharacters)]), isInnerSpace);
        bounds = characterBoundaries(name);
    }
    // A negative byte limit counts as zero, which empties the name and returns the fallback.
    const std::size_t byteLimit = maxBytes < 0 ? 0 : static_cast<std::size_t>(maxBytes);
    std::size_t keep = bounds.size() - 1;
    while (keep > 0 && bounds[keep] > byteLimit) --keep;
    name.resize(bounds[keep]);
    name = trimmed(name, isInnerSpace);
    // The fallback is returned as given, even when it exceeds the limits.
    if (name.empty()) return std::string(fallback);
    return name;
}

}  // namespace vantor::RecoveryText
