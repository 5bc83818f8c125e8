/*
 * Analyses the header lines (Candidate) found in a WhatsApp export and produces a
 * WhatsAppExportAnalysis. makeAnalysis first picks the working headers. One pass over them, split
 * into stretches on several threads, gathers an OrderTally and a CalendarPart, and dateOrderFrom
 * reads these to choose year-first, day/month or month/day order. SenderCounts, an open-addressing
 * table of names, counts senders per stretch; append merges the stretches in file order so that
 * names keep the order in which they first appear. Notes, an example date, an unsupported calendar
 * year and the unread header lines are worked out last.
 */
#include "exhibit-engine/whatsapp/WhatsAppAnalysis.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppLineBreaks.h"
#include "exhibit-engine/whatsapp/WhatsAppNameHash.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "exhibit-engine/whatsapp/WhatsAppPhaseClock.h"
#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

using WhatsAppExportParser::Candidate;
using WhatsAppExportParser::HeaderClass;
using O = WhatsAppDateOrder;

namespace {

constexpr const char* kFollowTimeOrder = "only this order keeps the messages in time order";
constexpr const char* kOutOfOrderReason =
    "Only a line that is out of time order settles the date order, and it may be a date pasted into a message.";

// The base is added to a year number that carries an era letter, so 'H' with 3 gives 1991 and 'R'
// with 5 gives 2023. An unlisted letter falls to the default base.
std::int64_t eraBase(std::uint8_t era) {
    switch (era) {
        case 'H': return 1988;
        case 'R': return 2018;
        case 'S': return 1925;
        case 'T': return 1911;
        default: return 1867;
    }
}

// part(from, to) over consecutive stretches of [0, n), on up to `threads`
// threads for a long list; the parts come back in order.
template <typename T, typename Part>
std::vector<T> overStretches(std::size_t n, unsigned threads, Part&& part) {
    // A list runs as one part when there is a single thread or fewer than 65536 items. Otherwise
    // count = min(threads × 4, n / 32768): n = 200000 on 8 threads gives min(32, 6) = 6 parts.
    // Part k covers [k·n/count, (k+1)·n/count), so the parts tile [0, n) with no gaps.
    constexpr std::size_t minimumStretch = 32768;
    const std::size_t count =
        threads <= 1 || n < 2 * minimumStretch ? 1 : std::min<std::size_t>(std::size_t{threads} * 4, n / minimumStretch);
    std::vector<T> parts(count);
    if (count == 1) {
        parts[0] = part(std::size_t{0}, n);
        return parts;
    }
    // Each piece writes only its own slot of parts, so the pieces share no state. The result stays
    // in index order whatever order the pieces finish in.
    WhatsAppExportParser::runPiecesPooled(
        count, threads,
        [&](std::size_t k, const std::atomic<bool>&, bool) { parts[k] = part(k * n / count, (k + 1) * n / count); },
        [] {});
    return parts;
}

// Packs a date into one number that sorts by date: day 5, month 3, year 2023 give 5 + 300 +
// 20230000 = 20230305.
std::int64_t key(const Candidate& c, bool dayFirst, bool twoDigitBuddhist) {
    const std::int64_t day = dayFirst ? c.n1 : c.n2, month = dayFirst ? c.n2 : c.n1;
    return day + month * 100 + orderingYear(c, twoDigitBuddhist) * 10000;
}

// Of the headers whose month under the reading is at most 12, those above 12
// in the other number that sit in order with their neighbours.
std::int64_t inOrderHighHeaders(CandidateList headers, bool dayFirst, bool twoDigitBuddhist) {
    // Only headers whose month is at most 12 under this reading are kept. One of them counts when
    // its day is 13 or more and its key is neither below the kept header before it nor above the
    // kept header after it.
    std::vector<const Candidate*> kept;
    for (const auto& c : headers)
        if ((dayFirst ? c.n2 : c.n1) <= 12) kept.push_back(&c);
    std::int64_t count = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if ((dayFirst ? kept[i]->n1 : kept[i]->n2) < 13) continue;
        const std::int64_t k = key(*kept[i], dayFirst, twoDigitBuddhist);
        if (i > 0 && k < key(*kept[i - 1], dayFirst, twoDigitBuddhist)) continue;
        if (i + 1 < kept.size() && k > key(*kept[i + 1], dayFirst, twoDigitBuddhist)) continue;
        ++count;
    }
    return count;
}

// Works on Unicode scalars, so the direction marks U+200E and U+200F and the byte-order mark
// U+FEFF are removed whole at both ends, together with any remaining white space.
std::string trimmedExampleHeader(const std::string& text) {
    const std::string trimmed = platform::text::trimWhitespaceAndNewlines(text);
    std::u32string s = platform::text::toScalars(trimmed);
    const auto drop = [](char32_t c) {
        return c == 0x200E || c == 0x200F || c == 0xFEFF || platform::text::isWhiteSpace(c);
    };
    std::size_t b = 0, e = s.size();
    while (b < e && drop(s[b])) ++b;
    while (e > b && drop(s[e - 1])) --e;
    return platform::text::fromScalars(std::u32string_view(s).substr(b, e - b));
}

// The split the scan made of a header's first body line (see PackedSplit),
// as splitSender gives it over [bodyStart, to), with the name as a view.
struct SplitView {
    std::string_view name;
    std::int64_t textStart = 0;
    std::int64_t lineEnd = 0;
};

// The stored knownLineEnd is used only when it lies within [textStart, to]. Otherwise the line
// break is searched for from textStart. When the text starts at or past `to`, the line ends at
// `to`. The name is a view into `bytes`, so it lives only as long as they do.
SplitView unpackedSplit(std::string_view bytes, const Candidate& c, std::int64_t to, std::int64_t knownLineEnd) {
    const std::int64_t textStart = c.bodyStart + c.split.text;
    // The line ends where splitSender ends it: nothing before the text ends it.
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(bytes.size()));
    std::int64_t lineEnd = to;
    if (knownLineEnd >= textStart && knownLineEnd <= to) {
        lineEnd = knownLineEnd;
    } else if (textStart < to) {
        const char* base = bytes.data();
        lineEnd = WhatsAppExportParser::findLineBreak(base + textStart, base + to) - base;
    }
    return SplitView{bytes.substr(static_cast<std::size_t>(c.bodyStart + c.split.nameBegin),
                                  c.split.nameEnd - c.split.nameBegin),
                     textStart, lineEnd};
}

}  // namespace

std::uint64_t SenderCounts::hashOf(std::string_view name) { return WhatsAppExportParser::nameHash(name); }

// Linear probing in a table whose size is a power of two (16, then doubling), so `hash & mask`
// picks the home slot. A slot holds index + 1, which keeps 0 free to mean empty. Adding a 9th
// entry to 16 slots gives (8 + 1) × 2 = 18 > 16, so every entry is rehashed into 32 slots first.
// The name is inserted without checking whether it is already present.
std::uint32_t SenderCounts::newEntry(std::string_view name, std::uint64_t hash) {
    // At most half the slots in use.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        std::vector<std::uint32_t> grown(std::max<std::size_t>(slots_.size() * 2, 16), 0);
        const std::size_t mask = grown.size() - 1;
        for (std::uint32_t k = 0; k < entries_.size(); ++k) {
            std::size_t i = entries_[k].hash & mask;
            while (grown[i] != 0) i = (i + 1) & mask;
            grown[i] = k + 1;
        }
        slots_ = std::move(grown);
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    const auto index = static_cast<std::uint32_t>(entries_.size());
    slots_[i] = index + 1;
    Entry& e = entries_.emplace_back();
    e.name = std::string(name);
    e.hash = hash;
    return index;
}

// The first name found before a colon is stored with its position. A later line with a different
// name, or a line with no name before a colon, marks the entry mixed. The memchr test skips
// nameBeforeColon on lines that have no colon at all.
void SenderCounts::tallyAfter(std::string_view bytes, Entry& entry, std::int64_t textStart, std::int64_t lineEnd) {
    // The name before a colon in the text (none without a colon at all).
    std::optional<std::string> after;
    if (textStart < lineEnd &&
        std::memchr(bytes.data() + textStart, ':', static_cast<std::size_t>(lineEnd - textStart)))
        after = nameBeforeColon(bytes, textStart, lineEnd);
    if (!after) {
        entry.mixed = true;
    } else if (entry.after.empty()) {
        entry.after = std::move(*after);
        entry.afterTextStart = textStart;
        entry.afterLineEnd = lineEnd;
    } else if (entry.after != *after) {
        entry.mixed = true;
    }
}

// A bracket header that begins with a mark is never counted, but it is still tallied when
// tallyHere is set. `started_` is set before any early return, so the stretch's first header is
// held only if it is the first one seen at all and it gets a name.
void SenderCounts::add(std::string_view bytes, const Candidate& c, std::int64_t to,
                       const std::unordered_set<std::string>& colonNames, bool tallyHere, std::int64_t lineEnd) {
    const bool first = !started_;
    started_ = true;
    const bool bracket = c.cls == HeaderClass::bracket;
    const bool skipped = bracket && c.leadingMark;
    if (skipped && !tallyHere) return;
    // The scan's split of the line when it made one (no confirmed names yet).
    SplitView split;
    std::optional<SenderSplit> full;
    // The scan's packed split can be used only while no colon names are confirmed; otherwise
    // splitSender splits the line again with those names. Either way, a line without a sender name
    // adds nothing.
    if (c.split.known() && colonNames.empty()) {
        if (!c.split.named()) return;
        split = unpackedSplit(bytes, c, to, lineEnd);
    } else {
        full = splitSender(bytes, c.bodyStart, to, colonNames);
        if (!full) return;
        split = SplitView{full->name, full->textStart, full->lineEnd};
    }
    // The entry met last is most often the one again (runs of one sender).
    std::uint32_t e = 0;
    if (last_ != 0 && entries_[last_ - 1].name == split.name) e = last_ - 1;
    else e = entryOf(split.name);
    last_ = e + 1;
    if (tallyHere) tallyEntry(bytes, e, split.textStart, split.lineEnd);
    if (skipped) return;
    // A bracket line whose text starts with a left-to-right mark is counted only when the text is
    // marked content. A '<' right after the marks settles this at once. Otherwise valid UTF-8 is
    // checked in place and only invalid text is repaired into a copy first.
    if (bracket && textStartsWithLeftToRightMark(bytes, split.textStart, split.lineEnd)) {
        const auto text = bytes.substr(static_cast<std::size_t>(split.textStart),
                                       static_cast<std::size_t>(split.lineEnd - split.textStart));
        // Text that opens with "<" past the marks is marked content at once
        // (the marks are among what looksLikeMarkedContent trims); clean text
        // is read in place (its repair would be a copy of it).
        std::int64_t p = split.textStart;
        while (const int n = leadingMarkBytes(bytes, p, split.lineEnd)) p += n;
        const bool marked = (p < split.lineEnd && bytes[static_cast<std::size_t>(p)] == '<') ||
                            (platform::text::isValidUTF8(text) ? looksLikeMarkedContent(text)
                                                               : looksLikeMarkedContent(platform::text::repairUTF8(text)));
        if (!marked) return;
    }
    // The first header of a stretch is held, not counted; append later decides whether it counts,
    // based on whether any header came before it.
    if (first) {
        held_ = true;
        heldName_ = std::string(split.name);
        heldTextStart_ = split.textStart;
        heldLineEnd_ = split.lineEnd;
        return;
    }
    countEntry(e);
}

// Merges a later stretch into this one. The held header is counted first, so its name enters
// countOrder_ ahead of the later stretch's names. The B text of an entry that has no messages yet
// is taken as it is; for an entry that already has messages, a differing B marks it mixed. `later`
// is reset afterwards.
void SenderCounts::append(std::string_view bytes, SenderCounts&& later) {
    if (later.held_) {
        // The later stretch's first header is the list's first when no
        // header came before it.
        bool counted = true;
        if (!started_) {
            const auto text = bytes.substr(static_cast<std::size_t>(later.heldTextStart_),
                                           static_cast<std::size_t>(later.heldLineEnd_ - later.heldTextStart_));
            counted = !isEncryptionNotice(platform::text::repairUTF8(text));
        }
        if (counted) countEntry(entryOf(later.heldName_));
    }
    // The tally in the order names were first tallied, then the counts in
    // the order they were first counted.
    for (const std::uint32_t k : later.tallyOrder_) {
        Entry& from = later.entries_[k];
        const std::uint32_t e = entryOf(from.name, from.hash);
        Entry& into = entries_[e];
        if (!into.tallied) {
            into.tallied = true;
            tallyOrder_.push_back(e);
        }
        if (into.messages == 0) {
            into.after = std::move(from.after);
            into.afterTextStart = from.afterTextStart;
            into.afterLineEnd = from.afterLineEnd;
            into.mixed = from.mixed;
        } else if (!into.mixed && (from.mixed || into.after != from.after)) {
            into.mixed = true;
        }
        into.messages += from.messages;
    }
    for (const std::uint32_t k : later.countOrder_) {
        const Entry& from = later.entries_[k];
        const std::uint32_t e = entryOf(from.name, from.hash);
        Entry& into = entries_[e];
        if (!into.counted) {
            into.counted = true;
            countOrder_.push_back(e);
        }
        into.count += from.count;
    }
    started_ = started_ || later.started_;
    later = SenderCounts();
}

// Worked example of the doubling for messages = 5 (binary 101). With n = 5, sum gets power (1) and
// power doubles to 2. With n = 2, power doubles to 4. With n = 1, sum gets 4, giving 5. This takes
// O(log n) merges.
std::vector<WhatsAppColonName> SenderCounts::colonNameQuestions(std::string_view bytes) const {
    // Only a name whose every tallied header had the same B, at least twice,
    // can be asked about: those are put to ColonNameTally (whose rules ask),
    // each as that many of its first such header, in the order tallied. The
    // count is made by doubling: merging a tally with a copy of itself.
    ColonNameTally asked;
    for (const std::uint32_t k : tallyOrder_) {
        const Entry& e = entries_[k];
        if (e.mixed || e.messages < 2 || e.after.empty()) continue;
        ColonNameTally power, sum;
        power.add(bytes, SenderSplit{e.name, e.afterTextStart, e.afterLineEnd});
        for (std::int64_t n = e.messages; n > 0; n >>= 1) {
            if (n & 1) {
                ColonNameTally copy = power;
                sum.merge(std::move(copy));
            }
            if (n > 1) {
                ColonNameTally copy = power;
                power.merge(std::move(copy));
            }
        }
        asked.merge(std::move(sum));
    }
    return asked.questions();
}

std::vector<std::pair<std::string, std::int64_t>> SenderCounts::senders() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(countOrder_.size());
    for (const std::uint32_t k : countOrder_) out.emplace_back(entries_[k].name, entries_[k].count);
    return out;
}

// A name that was never seen counts 0.
std::int64_t SenderCounts::count(std::string_view name) const {
    const std::int64_t e = findEntry(name, hashOf(name));
    return e < 0 ? 0 : entries_[static_cast<std::size_t>(e)].count;
}

// The year used in keys. An era letter adds its base. One or two digits add 2000, so 24 gives
// 2024; with Buddhist two-digit years, 52 and above add 1957 instead, so 66 gives 2023. Four
// digits from 2501 to 2699 drop by 543, so 2566 gives 2023. Any other year is used as it is.
std::int64_t orderingYear(const Candidate& c, bool twoDigitBuddhist) {
    if (c.era) return c.n3 + eraBase(c.era);
    if (c.d3 <= 2) return c.n3 + ((twoDigitBuddhist && c.n3 >= 52) ? 1957 : 2000);
    if (c.n3 >= 2501 && c.n3 <= 2699) return c.n3 - 543;
    return c.n3;
}

namespace {

// What the date-order decision reads of a list of headers, gathered in one
// pass: over stretches on several threads for a long list, joined in order.
struct OrderTally {
    // The year first or last: two-digit first numbers that can be a year, a
    // one-digit last number, falls and changes of the first and last numbers
    // from one header to the next.
    std::int64_t twoDigitFirst = 0, firstFalls = 0, lastFalls = 0, firstChanges = 0, lastChanges = 0;
    // Set by any header whose last number has one digit.
    bool oneDigitLast = false;
    // Headers whose first or second number goes above 12.
    std::int64_t a = 0, b = 0;
    // Per reading (month first, day first): the headers whose month is at
    // most 12 that sort before the one of them before, and the first and
    // last of their keys (to count a fall across the seam of two stretches).
    struct Falls {
        std::int64_t count = 0;
        std::optional<std::int64_t> first, last;
    };
    std::array<Falls, 2> falls;

    // A header counts toward twoDigitFirst when its first number has two digits and lies between 9
    // and yy, its second lies from 1 to 12, and its last lies from 1 to 31 with at most two
    // digits. falls[0] holds month-first keys (n1 is the month) and falls[1] day-first keys. A
    // header with both numbers above 12 fits neither reading and adds no key.
    void add(CandidateList headers, std::size_t i, std::int64_t yy, bool twoDigitBuddhist) {
        const Candidate& c = headers[i];
        if (c.d1 == 2 && c.n1 >= 9 && c.n1 <= yy && c.n2 >= 1 && c.n2 <= 12 && c.n3 >= 1 && c.n3 <= 31 && c.d3 <= 2)
            ++twoDigitFirst;
        if (c.d3 == 1) oneDigitLast = true;
        if (i > 0) {
            const Candidate& p = headers[i - 1];
            firstFalls += c.n1 < p.n1;
            lastFalls += c.n3 < p.n3;
            firstChanges += c.n1 != p.n1;
            lastChanges += c.n3 != p.n3;
        }
        a += c.n1 >= 13;
        b += c.n2 >= 13;
        // The keys of both readings (as key() makes them), the year worked out once.
        if (c.n1 > 12 && c.n2 > 12) return;
        const std::int64_t year = orderingYear(c, twoDigitBuddhist) * 10000;
        if (c.n1 <= 12) fall(falls[0], c.n2 + c.n1 * std::int64_t{100} + year);
        if (c.n2 <= 12) fall(falls[1], c.n1 + c.n2 * std::int64_t{100} + year);
    }
    // A fall is a key below the key just before it, not below the highest key so far.
    static void fall(Falls& f, std::int64_t k) {
        if (f.last && k < *f.last) ++f.count;
        if (!f.first) f.first = k;
        f.last = k;
    }
    // Summing the counts alone would miss a fall across the seam. If the later part's first key is
    // below this part's last key, one more fall is counted, so joined parts equal one pass over
    // the whole list. Example: one part ends on 20230310 and the next begins with 20230305, which
    // adds 1.
    void join(const OrderTally& later) {
        twoDigitFirst += later.twoDigitFirst;
        firstFalls += later.firstFalls;
        lastFalls += later.lastFalls;
        firstChanges += later.firstChanges;
        lastChanges += later.lastChanges;
        oneDigitLast = oneDigitLast || later.oneDigitLast;
        a += later.a;
        b += later.b;
        for (std::size_t r = 0; r < falls.size(); ++r) {
            Falls& f = falls[r];
            const Falls& g = later.falls[r];
            f.count += g.count;
            if (f.last && g.first && *g.first < *f.last) ++f.count;
            if (!f.first) f.first = g.first;
            if (g.last) f.last = g.last;
        }
    }
};

// Gives the current year + 1 − 2000; a two-digit first number up to this limit can be a year.
std::int64_t twoDigitYearLimit(platform::Date now) { return gregorianYearUTC(now) + 1 - 2000; }

OrderTally orderTally(CandidateList headers, std::int64_t yy, bool twoDigitBuddhist, unsigned threads) {
    OrderTally sum;
    for (const OrderTally& part :
         overStretches<OrderTally>(headers.size(), threads, [&](std::size_t from, std::size_t to) {
             OrderTally t;
             for (std::size_t i = from; i < to; ++i) t.add(headers, i, yy, twoDigitBuddhist);
             return t;
         }))
        sum.join(part);
    return sum;
}

YearFirstEvidence evidenceFrom(CandidateList headers, const OrderTally& t, std::int64_t yy);
WhatsAppDateOrderDecision dayMonthOrderFrom(CandidateList headers, bool twoDigitBuddhist, const OrderTally& t);

}  // namespace

// yy = 0 makes the two-digit-first test impossible, which is fine because only the fall counts are
// read here.
std::int64_t outOfOrderCount(CandidateList headers, bool dayFirst, bool twoDigitBuddhist, unsigned threads) {
    return orderTally(headers, 0, twoDigitBuddhist, threads).falls[dayFirst ? 1 : 0].count;
}

WhatsAppDateOrderDecision decideDayMonthOrder(CandidateList headers, bool twoDigitBuddhist, unsigned threads) {
    return dayMonthOrderFrom(headers, twoDigitBuddhist, orderTally(headers, 0, twoDigitBuddhist, threads));
}

namespace {

// If only the first number goes above 12, day first is decided, unless that reading has falls and
// at most 2 high headers sit in order; then both orders stay open and the reading with fewer falls
// is suggested. The mirror holds when only the second number goes above 12, except on a tie: the
// first case then suggests day first and the second case month first. If both go above 12, the
// result is ambiguous with no suggestion.
WhatsAppDateOrderDecision dayMonthOrderFrom(CandidateList headers, bool twoDigitBuddhist, const OrderTally& t) {
    using D = WhatsAppDateOrderDecision;
    if (headers.empty()) return D::decide(O::dayMonthYear, "day and month are the same in every line");
    const std::int64_t a = t.a, b = t.b;
    const std::vector<O> both = {O::dayMonthYear, O::monthDayYear};
    if (a >= 1 && b == 0) {
        const std::int64_t dayFirst = t.falls[1].count;
        if (dayFirst == 0 || inOrderHighHeaders(headers, true, twoDigitBuddhist) > 2)
            return D::decide(O::dayMonthYear, "the first number goes above 12 in " + std::to_string(a) + " line(s)");
        const std::int64_t monthFirst = t.falls[0].count;
        return D::ambiguous(both, monthFirst < dayFirst ? O::monthDayYear : O::dayMonthYear, kOutOfOrderReason);
    }
    if (b >= 1 && a == 0) {
        const std::int64_t monthFirst = t.falls[0].count;
        if (monthFirst == 0 || inOrderHighHeaders(headers, false, twoDigitBuddhist) > 2)
            return D::decide(O::monthDayYear, "the second number goes above 12 in " + std::to_string(b) + " line(s)");
        const std::int64_t dayFirst = t.falls[1].count;
        return D::ambiguous(both, dayFirst >= monthFirst ? O::monthDayYear : O::dayMonthYear, kOutOfOrderReason);
    }
    if (a >= 1 && b >= 1)
        return D::ambiguous(both, std::nullopt,
                            "Both the first and the second number go above 12, so the file mixes date orders.");
    if (std::all_of(headers.begin(), headers.end(), [](const Candidate& c) { return c.n1 == c.n2; }))
        return D::decide(O::dayMonthYear, "day and month are the same in every line");
    // Counts the headers whose key is below the highest key so far, for example 20230305,
    // 20230401, 20230310 gives 1. One reading with none against 3 or more for the other decides
    // the order.
    const auto behind = [&](bool dayFirst) {
        std::int64_t count = 0, maximum = 0;
        bool first = true;
        for (const auto& c : headers) {
            const std::int64_t k = key(c, dayFirst, twoDigitBuddhist);
            if (!first && k < maximum) ++count;
            maximum = first ? k : std::max(maximum, k);
            first = false;
        }
        return count;
    };
    const std::int64_t dD = behind(true), dM = behind(false);
    if (dD == 0 && dM >= 3) return D::decide(O::dayMonthYear, kFollowTimeOrder);
    if (dM == 0 && dD >= 3) return D::decide(O::monthDayYear, kFollowTimeOrder);
    std::optional<O> suggestion;
    if (dD < dM) suggestion = O::dayMonthYear;
    else if (dM < dD) suggestion = O::monthDayYear;
    return D::ambiguous(both, suggestion, "Every date in this file could be read as day/month or as month/day.");
}

}  // namespace

YearFirstEvidence yearFirstEvidence(CandidateList headers, platform::Date now, unsigned threads) {
    const std::int64_t yy = twoDigitYearLimit(now);
    return evidenceFrom(headers, orderTally(headers, yy, false, threads), yy);
}

namespace {

// At least 90% of headers must have a two-digit first number that can be a year (90 of 100), or
// there is no opinion. The checks then run in order: a one-digit last number, then the falls of
// the first against the last number, then how often each changes. If the first and last numbers
// never change, year last is settled only when the first header's last number is outside 9..yy.
YearFirstEvidence evidenceFrom(CandidateList headers, const OrderTally& t, std::int64_t yy) {
    using K = YearFirstEvidence::Kind;
    const std::int64_t twoDigitFirst = t.twoDigitFirst, firstFalls = t.firstFalls, lastFalls = t.lastFalls,
                       firstChanges = t.firstChanges, lastChanges = t.lastChanges;
    const bool oneDigitLast = t.oneDigitLast;
    const auto count = static_cast<std::int64_t>(headers.size());
    if (10 * twoDigitFirst < 9 * count) return {K::noOpinion, {}};
    if (oneDigitLast) return {K::settled, "a last number of one digit cannot be a year"};
    if (firstFalls >= 1 && lastFalls == 0) return {K::noOpinion, {}};
    if (firstFalls >= 1 && lastFalls >= 1)
        return firstFalls < lastFalls ? YearFirstEvidence{K::leaningYearFirst, {}} : YearFirstEvidence{K::noOpinion, {}};
    if (lastFalls >= 1) {
        if (lastFalls >= 2) return {K::settled, "only reading the year first keeps the messages in time order"};
        return {K::leaningYearFirst, {}};
    }
    if (firstChanges >= 1 && lastChanges == 0) return {K::noOpinion, {}};
    if (firstChanges == 0 && lastChanges >= 3)
        return {K::settled, "the first number stays the same while the last one counts the days"};
    if (firstChanges < lastChanges) return {K::leaningYearFirst, {}};
    if (firstChanges >= 1) return {K::noOpinion, {}};
    if (!headers.empty() && (headers.front().n3 < 9 || headers.front().n3 > yy))
        return {K::settled, "the last number cannot be a year"};
    return {K::leaningYearLast, {}};
}

}  // namespace

namespace {

// The date order, from the tally of the headers when it is at hand.
WhatsAppDateOrderDecision dateOrderFrom(CandidateList w, bool twoDigitBuddhist, platform::Date now,
                                        const OrderTally* given, unsigned threads) {
    using D = WhatsAppDateOrderDecision;
    // An empty list, a year-first first header or a month written as a word in every header
    // decides the order without any tally.
    if (w.empty()) return D::decide(O::dayMonthYear, "no dated lines");
    if (w.front().yearFirst()) return D::decide(O::yearMonthDay, "the year comes first");
    if (std::all_of(w.begin(), w.end(), [](const Candidate& c) { return c.namedMonth; }))
        return D::decide(O::dayMonthYear, "the month is written as a word");
    // One pass gathers what both steps read (the keys with the Buddhist
    // reading only when the chat's two-digit years are Buddhist).
    const std::int64_t yy = twoDigitYearLimit(now);
    // makeAnalysis passes in the tally from its own single pass; other callers have one built
    // here.
    const OrderTally t = given ? *given : orderTally(w, yy, twoDigitBuddhist, threads);
    // With Buddhist two-digit years, a year-first reading is not weighed at all.
    if (twoDigitBuddhist) return dayMonthOrderFrom(w, true, t);
    const YearFirstEvidence evidence = evidenceFrom(w, t, yy);
    switch (evidence.kind) {
        case YearFirstEvidence::Kind::settled: return D::decide(O::yearMonthDay, evidence.basis);
        case YearFirstEvidence::Kind::noOpinion: return dayMonthOrderFrom(w, false, t);
        default: break;
    }
    // When year-first is only leaned toward or year-last is likely, the day/month outcome is kept
    // but yearMonthDay is added as a candidate; leaning year first also makes it the suggestion.
    const D d = dayMonthOrderFrom(w, false, t);
    std::vector<O> candidates = d.decided ? std::vector<O>{d.order} : d.candidates;
    candidates.push_back(O::yearMonthDay);
    std::optional<O> suggestion = d.decided ? std::optional<O>(d.order) : d.suggestion;
    if (evidence.kind == YearFirstEvidence::Kind::leaningYearFirst) suggestion = O::yearMonthDay;
    return D::ambiguous(candidates, suggestion,
                        "The numbers in this file could be read with the year first or with the year last.");
}

// The calendar step's reading of one header: its year out of the supported
// range (the first such year kept), or one inside it.
struct CalendarPart {
    std::optional<std::int64_t> firstOut;
    bool allOut = true;

    // A year-first header reads its year from n1 and any other from n3. The year is then adjusted
    // as orderingYear does. A year outside 1990..2200 is out of range, and the first such year is
    // kept. A plain four-digit year from 1368 to 1500 counts as inside the range. makeAnalysis
    // reports firstOut only when every header's year was out of range.
    void add(const Candidate& c, bool twoDigitBuddhist) {
        std::int64_t year, digits;
        std::uint8_t era = 0;
        if (c.yearFirst()) {
            year = c.n1, digits = c.d1;
        } else {
            year = c.n3, digits = c.d3, era = c.era;
        }
        if (era) {
            year += eraBase(era);
        } else if (digits <= 2) {
            year += (twoDigitBuddhist && year >= 52) ? 1957 : 2000;
        } else if (year >= 2501 && year <= 2699) {
            year -= 543;
        } else if (year >= 1368 && year <= 1500) {
            allOut = false;
            return;
        }
        if (year < 1990 || year > 2200) {
            if (!firstOut) firstOut = year;
        } else {
            allOut = false;
        }
    }
    // Keeps the earlier part's first out-of-range year; allOut holds only when it holds in every
    // part.
    void join(const CalendarPart& later) {
        if (!firstOut) firstOut = later.firstOut;
        allOut = allOut && later.allOut;
    }
};

}  // namespace

WhatsAppDateOrderDecision decideDateOrder(CandidateList w, bool twoDigitBuddhist, platform::Date now,
                                          unsigned threads) {
    return dateOrderFrom(w, twoDigitBuddhist, now, nullptr, threads);
}

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

// Static empty defaults stand in for absent inputs, so every reference below has something to bind
// to.
WhatsAppExportAnalysis makeAnalysis(const AnalysisInput& in) {
    static const Candidates noCandidates;
    static const std::vector<std::string> noWords;
    const Candidates& all = in.candidates ? *in.candidates : noCandidates;
    const Candidates& loose = in.looseCandidates ? *in.looseCandidates : noCandidates;
    const std::vector<std::string>& words = in.unknownWords ? *in.unknownWords : noWords;
    const std::string_view bytes = in.bytes;
    WhatsAppExportAnalysis a;
    a.lineCount = in.lineCount;
    PhaseClock clock("analysis");
    a.colonNameQuestions = in.colonNameQuestions;

    // 1. Working set: the dominant headers by address, or every header line in
    // file order when loose lines outnumber them.
    std::vector<const Candidate*> picked;
    // The dominant headers are picked by format key only when the caller did not pass them in
    // already.
    if (!in.dominantCandidates && in.dominant)
        for (const auto& c : all)
            if (formatKey(c) == *in.dominant) picked.push_back(&c);
    const CandidateList dominant = in.dominantCandidates ? *in.dominantCandidates : CandidateList(picked);
    Candidates manual;
    std::optional<CandidateList> working;
    // When loose lines outnumber the dominant headers, every header line is used and the format
    // must be set by hand. stable_sort keeps `all` ahead of `loose` at equal line starts. `manual`
    // must outlive `w`, which is a view into it.
    if (!loose.empty() && dominant.size() < loose.size()) {
        a.needsManualFormat = true;
        manual = all;
        manual.insert(manual.end(), loose.begin(), loose.end());
        std::stable_sort(manual.begin(), manual.end(),
                         [](const Candidate& x, const Candidate& y) { return x.lineStart < y.lineStart; });
        working.emplace(manual);
    } else {
        working.emplace(dominant);
    }
    const CandidateList w = *working;
    a.headerCount = static_cast<std::int64_t>(w.size());
    const auto W = static_cast<std::int64_t>(w.size());
    clock.mark("working");

    // 2. Day periods.
    // One pass over the working headers gathers what the day-period, date
    // order and calendar steps read.
    std::map<std::int32_t, std::int64_t> wordCounts;
    OrderTally orderFacts;
    CalendarPart calendar;
    {
        const std::int64_t yy = twoDigitYearLimit(in.now);
        // The result for one stretch; the stretches are joined in order below.
        struct Part {
            bool period = false;
            std::map<std::int32_t, std::int64_t> words;
            OrderTally order;
            CalendarPart calendar;
        };
        for (auto& part : overStretches<Part>(w.size(), in.threads, [&](std::size_t from, std::size_t to) {
                 Part t;
                 for (std::size_t i = from; i < to; ++i) {
                     const Candidate& c = w[i];
                     if (c.ampmKind == AMPM::Kind::period) t.period = true;
                     if (c.ampmKind == AMPM::Kind::unknown) ++t.words[c.unknownWord];
                     t.order.add(w, i, yy, in.twoDigitBuddhist);
                     t.calendar.add(c, in.twoDigitBuddhist);
                 }
                 return t;
             })) {
            if (part.period) a.uses12HourClock = true;
            for (const auto& [index, count] : part.words) wordCounts[index] += count;
            orderFacts.join(part.order);
            calendar.join(part.calendar);
        }
    }
    std::int64_t ignored = 0;
    std::unordered_set<std::int32_t> rare;
    for (const auto& [index, count] : wordCounts) {
        // Unless the format is set by hand, a marker is ignored when it is rare. With W = 1000,
        // count 20 is ignored (1000 ≥ 50 × 20) and count 25 is reported; any count under 3 is
        // ignored once W > 19. An index outside `words` is neither ignored nor reported.
        if (!a.needsManualFormat && (W >= 50 * count || (count < 3 && W > 19))) {
            ignored += count;
            rare.insert(index);
        } else if (index >= 0 && static_cast<std::size_t>(index) < words.size()) {
            a.unknownTimeMarkers.push_back(words[static_cast<std::size_t>(index)]);
        }
    }
    std::sort(a.unknownTimeMarkers.begin(), a.unknownTimeMarkers.end());
    // Any reported marker implies a 12-hour clock.
    if (!a.unknownTimeMarkers.empty()) a.uses12HourClock = true;
    clock.mark("one pass");

    // 3. Date order.
    a.dateOrder = dateOrderFrom(w, in.twoDigitBuddhist, in.now, &orderFacts, in.threads);
    clock.mark("date order");

    // 7. Senders. The colon-name questions split the same headers the same
    // way (no confirmed names yet): both are counted in one pass when asked.
    const bool tallyHere = in.askColonNames && !a.needsManualFormat && in.colonNames.empty();
    if (in.askColonNames && !tallyHere) a.colonNameQuestions = colonNameQuestions(bytes, dominant);
    // Each stretch of headers counts into its own tally and list; the
    // stretches are put together in file order (names in order of first
    // appearance), on several threads for a long chat. The scan has counted
    // them already for the dominant headers.
    SenderCounts merged;
    if (tallyHere && in.scannedSenders && !a.needsManualFormat) {
        merged = std::move(*in.scannedSenders);
    } else {
        const auto countSenders = [&](std::size_t from, std::size_t to, SenderCounts& out) {
            for (std::size_t i = from; i < to; ++i) {
                const auto& c = w[i];
                // A sender is looked for no further than 400 bytes past the body start, and never
                // past the next header's previous line end.
                const std::int64_t bound =
                    i + 1 < w.size() ? w[i + 1].prevLineEnd : static_cast<std::int64_t>(bytes.size());
                out.add(bytes, c, std::min(c.bodyStart + 400, bound), in.colonNames, tallyHere);
            }
        };
        // Each stretch is about w / (threads × 8) headers, at least 1. For 1000 headers on 4
        // threads the stretch is 31, giving 33 parts.
        const std::size_t stretch = std::max<std::size_t>(w.size() / (std::size_t{in.threads} * 8), 1);
        std::vector<SenderCounts> parts(in.threads <= 1 || w.size() < 2 ? 1 : (w.size() + stretch - 1) / stretch);
        if (parts.size() == 1) {
            countSenders(0, w.size(), parts[0]);
        } else {
            runPiecesPooled(
                parts.size(), in.threads,
                [&](std::size_t k, const std::atomic<bool>&, bool) {
                    countSenders(k * stretch, std::min(w.size(), (k + 1) * stretch), parts[k]);
                },
                [] {});
        }
        // Appending in part order keeps names in the order of their first appearance in the file.
        for (auto& part : parts) merged.append(bytes, std::move(part));
    }
    if (tallyHere) a.colonNameQuestions = merged.colonNameQuestions(bytes);
    for (auto& [name, n] : merged.senders()) {
        // A name seen only once and longer than 45 graphemes is left out.
        if (n == 1 && !platform::text::graphemeCountAtMost(name, 45)) continue;
        a.senders.emplace_back(std::move(name), n);
    }
    clock.mark("senders");

    // 8. Notes.
    a.notes = in.decodeNotes;
    if (!w.empty() && w.front().lineStart != 0 && w.front().line > 1)
        a.notes.push_back(std::to_string(w.front().line - 1) +
                          " line(s) before the first message were not part of a message.");
    if (!a.needsManualFormat) {
        // Header lines outside the working set were read as message text; the count is not given
        // when every line is in the working set.
        const std::int64_t n = static_cast<std::int64_t>(all.size()) - a.headerCount;
        if (n >= 1)
            a.notes.push_back(std::to_string(n) +
                              " line(s) that look like a date in another style were read as part of the message "
                              "before them.");
    }
    if (a.headerCount > 100000)
        a.notes.push_back("This chat has " + platform::text::groupedInteger(a.headerCount) +
                          " messages. The PDF will have many thousands of pages and the export can take several "
                          "minutes.");

    // 9. Example date.
    if (!a.dateOrder.decided && !w.empty() && !w.front().yearFirst()) {
        // The first header whose two numbers are both at most 12 and different is used, since it
        // reads differently in each order. Failing that, the first header is used.
        const Candidate* example = &w.front();
        for (const auto& c : w)
            if (c.n1 <= 12 && c.n2 <= 12 && c.n1 != c.n2) {
                example = &c;
                break;
            }
        // Takes at most 80 bytes of the line, ending where the body starts.
        const std::int64_t end = std::min(example->lineStart + 80, example->bodyStart);
        const std::string header =
            end > example->lineStart
                ? platform::text::repairUTF8(bytes.substr(static_cast<std::size_t>(example->lineStart),
                                                          static_cast<std::size_t>(end - example->lineStart)))
                : std::string();
        a.exampleDate = WhatsAppExampleDate{example->n1, example->n2, orderingYear(*example, in.twoDigitBuddhist),
                                            trimmedExampleHeader(header)};
    }

    // 10. Calendar.
    if (!a.needsManualFormat && !w.empty() && calendar.allOut && calendar.firstOut)
        a.unsupportedCalendarYear = calendar.firstOut;
    clock.mark("notes");

    // 11. Unread header lines.
    // Counted in stretches: how many, and the first in the text (the
    // earliest line start; of equal ones, the first met in this order).
    struct Unread {
        // Counts the headers and keeps the one with the earliest line start.
        std::int64_t count = 0;
        const Candidate* first = nullptr;
        void add(const Candidate& c) {
            ++count;
            if (!first || c.lineStart < first->lineStart) first = &c;
        }
    };
    Unread unread;
    // The strict < keeps the earlier part's header when line starts are equal.
    const auto join = [&](const std::vector<Unread>& parts) {
        for (const Unread& part : parts) {
            unread.count += part.count;
            if (part.first && (!unread.first || part.first->lineStart < unread.first->lineStart))
                unread.first = part.first;
        }
    };
    // Loose lines and headers in other formats are unread only when the working set is the
    // dominant format.
    if (!a.needsManualFormat) {
        for (const auto& c : loose) unread.add(c);
        if (in.otherFormatHeaders)
            join({Unread{in.otherFormatHeaders->count, in.otherFormatHeaders->first}});
        else
            join(overStretches<Unread>(all.size(), in.threads, [&](std::size_t from, std::size_t to) {
                Unread t;
                for (std::size_t i = from; i < to; ++i)
                    if (!in.dominant || !(formatKey(all[i]) == *in.dominant)) t.add(all[i]);
                return t;
            }));
    }
    // Headers with an ignored rare marker also count as unread.
    if (ignored > 0)
        join(overStretches<Unread>(w.size(), in.threads, [&](std::size_t from, std::size_t to) {
            Unread t;
            for (std::size_t i = from; i < to; ++i)
                if (w[i].ampmKind == AMPM::Kind::unknown && rare.count(w[i].unknownWord)) t.add(w[i]);
            return t;
        }));
    a.unreadHeaderLines = unread.count;
    if (unread.first) a.unreadHeaderExample = headerSnippet(bytes, *unread.first);
    clock.mark("unread");
    return a;
}

}  // namespace courtleaf::WhatsAppExportParser
