/*
 * Recovers the earlier texts of an edited message from its summary property list. editHistory
 * parses the blob under depth, object and size limits. It then orders the parts of the "ec"
 * dictionary by numeric key through editKeyPrecedes. Each part's entries become MessageVersion
 * values through editVersion: archived text is decoded by AttributedBodyDecoder, and dates pass
 * the AppleTimestamp nanosecond and range rules. Within each part, the last version is dropped
 * when its text equals the message's current text.
 */
#include <algorithm>
#include <cmath>

#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "exhibit-engine/readers/MessagesDatabase.h"
#include "exhibit-engine/sqlite/AppleTimestamp.h"

// The earlier texts of an edited message, from the property list in its
// message_summary_info column: "ec" maps each part ("0", "1", ...) to its
// edit entries, each with the text "t" (archived or plain) and the date "d".
namespace courtleaf {

// Orders part keys by integer value, so "2" comes before "10". A key that is not a signed decimal
// integer, or that overflows int64, sorts as INT64_MAX, after every smaller number. Keys with
// equal values, such as "01" and "1" or two non-numbers, fall back to byte order.
bool MessagesDatabase::editKeyPrecedes(std::string_view a, std::string_view b) {
    const auto number = [](std::string_view key) -> std::int64_t {
        std::string_view digits = key;
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // A lone sign or an empty key is not a number.
        if (digits.empty()) return INT64_MAX;
        std::int64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return INT64_MAX;
            const int d = c - '0';
            // Accumulate toward the sign so that INT64_MIN still fits.
            if (negative) {
                // Refuses a digit when value*10 - d would pass INT64_MIN. Example:
                // "-9223372036854775808" reaches value -922337203685477580 with d 8, which equals
                // the bound, so it still parses to INT64_MIN.
                if (value < (INT64_MIN + d) / 10) return INT64_MAX;
                value = value * 10 - d;
            } else {
                // Example: "9223372036854775808" has value 922337203685477580 and d 8 at its last
                // digit, above (INT64_MAX - 8) / 10 = 922337203685477579, so it sorts as a
                // non-number.
                if (value > (INT64_MAX - d) / 10) return INT64_MAX;
                value = value * 10 + d;
            }
        }
        return value;
    };
    const std::int64_t x = number(a), y = number(b);
    if (x != y) return x < y;
    // Equal values compare by text, so no two different keys tie.
    return a < b;
}

// An entry with no "t", or whose "t" is neither data nor a string, gives none. A missing or
// unusable "d" keeps the text but leaves it without a date.
std::optional<MessageVersion> MessagesDatabase::editVersion(const platform::plist::Value& entry) {
    using Kind = platform::plist::Value::Kind;
    const platform::plist::Value* t = entry.find("t");
    if (!t) return std::nullopt;
    std::string text;
    if (t->kind == Kind::data) {
        const Bytes bytes(t->data.data(), t->data.size());
        // The keyed unarchive is tried first and the byte scan second. If both fail, the entry is
        // skipped rather than kept with empty text.
        std::optional<std::string> found = AttributedBodyDecoder::unarchivedText(bytes);
        if (!found) found = AttributedBodyDecoder::scannedText(bytes);
        if (!found) return std::nullopt;
        text = AttributedBodyDecoder::cleaned(*found);
    } else if (t->kind == Kind::string) {
        text = AttributedBodyDecoder::cleaned(t->string);
    } else {
        return std::nullopt;
    }
    std::optional<platform::Date> date;
    if (const platform::plist::Value* d = entry.find("d")) {
        if (d->kind == Kind::integer || d->kind == Kind::real) {
            // Unsigned plist integers go through uint64 so that values above INT64_MAX do not turn
            // negative.
            double value = d->kind == Kind::real ? d->real
                           : d->integerIsUnsigned ? static_cast<double>(static_cast<std::uint64_t>(d->integer))
                                                  : static_cast<double>(d->integer);
            // As in AppleTimestamp::date, zero means no date rather than the reference date.
            if (value != 0 && std::isfinite(value)) {
                // Example: 700000000000000000 exceeds the threshold, so it is read as nanoseconds
                // and becomes 700000000 seconds.
                if (std::fabs(value) > AppleTimestamp::nanosecondThreshold) value /= 1e9;
                if (AppleTimestamp::plausibleRange.contains(value)) date = platform::Date{value};
            }
        } else if (d->kind == Kind::date) {
            // A native plist date is kept when finite and in range, without the nanosecond rule.
            if (std::isfinite(d->date.seconds) && AppleTimestamp::plausibleRange.contains(d->date.seconds))
                date = d->date;
        }
    }
    return MessageVersion{date, std::move(text)};
}

// Versions come out in part order, and within a part in array order. A parse failure, a
// non-dictionary or empty root, or no "ec" dictionary gives an empty list instead of an error.
std::vector<MessageVersion> MessagesDatabase::editHistory(std::span<const std::uint8_t> summaryInfo,
                                                          const std::string& currentText) {
    using Kind = platform::plist::Value::Kind;
    platform::plist::Value root;
    try {
        platform::plist::Limits limits;
        limits.maxDepth = 64;
        limits.maxObjects = 200000;
        limits.maxBytes = static_cast<std::size_t>(maxBlobBytes);
        root = platform::plist::parse(summaryInfo, limits);
    } catch (const platform::plist::PlistError&) {
        return {};
    }
    if (root.kind != Kind::dict || root.dict.empty()) return {};
    const platform::plist::Value* edits = root.find("ec");
    if (!edits || edits->kind != Kind::dict) return {};
    // These pointers point into root, so root must live until the loop ends.
    std::vector<const std::pair<std::string, platform::plist::Value>*> parts;
    for (const auto& entry : edits->dict) parts.push_back(&entry);
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto* a, const auto* b) { return editKeyPrecedes(a->first, b->first); });
    std::vector<MessageVersion> out;
    for (const auto* part : parts) {
        const platform::plist::Value& list = part->second;
        if (list.kind != Kind::array) continue;
        // A part whose array holds any non-dictionary is skipped whole, not read in part.
        if (!std::all_of(list.array.begin(), list.array.end(),
                         [](const platform::plist::Value& v) { return v.kind == Kind::dict; }))
            continue;
        std::vector<MessageVersion> versions;
        for (const platform::plist::Value& entry : list.array)
            if (auto v = editVersion(entry)) versions.push_back(std::move(*v));
        // Only the last surviving entry is compared. Example: entries "hi" and "hello" with
        // currentText "hello" leave just "hi".
        if (!versions.empty() && versions.back().text == currentText) versions.pop_back();
        out.insert(out.end(), std::make_move_iterator(versions.begin()), std::make_move_iterator(versions.end()));
    }
    return out;
}

}  // namespace courtleaf
