#include "exhibit-engine/whatsapp/WhatsAppParse.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "exhibit-engine/whatsapp/WhatsAppTimeCache.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

using WhatsAppExportParser::AMPM;
using WhatsAppExportParser::CalendarKind;
using WhatsAppExportParser::Candidate;
using WhatsAppExportParser::HeaderClass;
using LK = WhatsAppLineKind::Case;

namespace {

std::string trimmedOf(std::string_view text, std::string_view chars) {
    const std::size_t b = text.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const std::size_t e = text.find_last_not_of(chars);
    return std::string(text.substr(b, e - b + 1));
}

std::string normalizedLineBreaks(std::string text) {
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void appendNote(std::optional<std::string>& note, std::string_view text) {
    if (note && !note->empty()) *note += " " + std::string(text);
    else note = std::string(text);
}

// The last `scalars` scalars of a text, as a byte offset.
std::size_t tailStart(std::string_view text, std::size_t scalars) {
    std::size_t i = text.size();
    while (i > 0 && scalars > 0) {
        --i;
        while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
        --scalars;
    }
    return i;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    return n;
}

std::string formatEnGB(platform::Date date, const std::string& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(u"d MMM yyyy, HH:mm"), icu::Locale("en_GB"), status);
    if (U_FAILURE(status)) return {};
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    icu::UnicodeString out;
    format.format(date.unixSeconds() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

struct Resolved {
    std::size_t candidate;  // index into the headers read
    platform::Date date;
};

}  // namespace

std::string_view toString(WhatsAppLineKind::Case kind) {
    switch (kind) {
        case LK::text: return "text";
        case LK::system: return "system";
        case LK::deleted: return "deleted";
        case LK::mediaOmitted: return "mediaOmitted";
        case LK::attachment: return "attachment";
        case LK::location: return "location";
        case LK::poll: return "poll";
    }
    return "";
}

std::optional<WhatsAppLineKind::Case> lineKindFromString(std::string_view text) {
    for (const LK k : {LK::text, LK::system, LK::deleted, LK::mediaOmitted, LK::attachment, LK::location, LK::poll})
        if (toString(k) == text) return k;
    return std::nullopt;
}

bool mentionsLinesBeforeFirstMessage(const std::vector<std::string>& notes) {
    return std::any_of(notes.begin(), notes.end(),
                       [](const std::string& n) { return n.find("before the first message") != std::string::npos; });
}

std::vector<std::string> addDateReaderNotes(std::vector<WhatsAppParsedItem>& items, const std::string& zone,
                                            platform::Date now) {
    std::vector<std::string> notes;
    std::int64_t future = 0;
    const WhatsAppParsedItem* firstFuture = nullptr;
    for (auto& item : items)
        if (item.date - now > 86400) {
            appendNote(item.readerNote, WhatsAppStrings::futureDateNote);
            if (!firstFuture) firstFuture = &item;
            ++future;
        }
    if (firstFuture)
        notes.push_back(WhatsAppStrings::futureDatesNote(future, firstFuture->line, firstFuture->writtenTime,
                                                         formatEnGB(firstFuture->date, zone)));
    std::set<std::size_t> suspects;
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i].date - items[i - 1].date >= -600) continue;
        if (i >= 2 && !(items[i].date < items[i - 2].date)) suspects.insert(i - 1);
        else suspects.insert(i);
    }
    for (std::size_t i : suspects)
        if (items[i].sender) appendNote(items[i].readerNote, WhatsAppStrings::outOfOrderNote);
    if (!suspects.empty()) {
        const auto& first = items[*suspects.begin()];
        notes.push_back(WhatsAppStrings::outOfOrderChatNote(static_cast<std::int64_t>(suspects.size()), first.line,
                                                            first.writtenTime));
    }
    return notes;
}

std::optional<std::string> oneMessageNamesNote(const std::vector<WhatsAppParsedItem>& items) {
    std::unordered_map<std::string, std::int64_t> counts;
    std::int64_t withSender = 0;
    for (const auto& item : items)
        if (item.sender) {
            ++counts[*item.sender];
            ++withSender;
        }
    if (withSender < 4) return std::nullopt;
    std::vector<const WhatsAppParsedItem*> once;
    for (const auto& item : items)
        if (item.sender && counts[*item.sender] == 1) once.push_back(&item);
    if (once.empty() || once.size() * 4 > counts.size() * 3) return std::nullopt;
    std::string list;
    for (std::size_t i = 0; i < once.size() && i < 5; ++i) {
        if (i) list += ", ";
        list += "\u201C" + *once[i]->sender + "\u201D (line " + std::to_string(once[i]->line) + ")";
    }
    return WhatsAppStrings::oneMessageNamesText(list, once.size() > 5 ? static_cast<std::int64_t>(once.size() - 5) : 0);
}

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

ClassifiedBody classifyBody(std::string_view body, bool leadingMark, bool bracketHeader,
                            const std::unordered_set<std::string>& files,
                            const std::unordered_set<std::string>& colonNames) {
    ClassifiedBody classified;
    WhatsAppParsedItem& item = classified.item;
    item.date = platform::Date::fromUnix(0);
    const std::size_t newline = body.find('\n');
    const std::size_t firstLineEnd = newline == std::string_view::npos ? body.size() : newline;
    const std::string_view rest = newline == std::string_view::npos ? std::string_view() : body.substr(newline + 1);
    std::string_view firstText = body.substr(0, firstLineEnd);
    if (!(bracketHeader && leadingMark)) {
        if (const auto split = splitSender(body, 0, static_cast<std::int64_t>(firstLineEnd), colonNames)) {
            item.sender = split->name;
            firstText = body.substr(static_cast<std::size_t>(split->textStart),
                                    static_cast<std::size_t>(split->lineEnd - split->textStart));
        }
    }
    bool startsWithLRM = false;
    {
        const std::string dropped = dropLeadingSpaces(firstText.substr(0, std::min<std::size_t>(firstText.size(), 64)));
        if (!dropped.empty()) {
            std::size_t i = 0;
            const char32_t c = platform::text::scalarAt(dropped, i);
            item.markedText = isFormatCharacter(c);
            startsWithLRM = c == 0x200E;
        }
    }
    if (!item.sender) {
        item.kind = WhatsAppLineKind::of(LK::system);
        item.text = edgeTrimmed(body);
        return classified;
    }
    std::string text = std::string(firstText);
    if (!rest.empty()) {
        text += "\n";
        text += rest;
    }
    text = edgeTrimmed(text);

    // Edited: only the end of the body is lowercased (every marker ends in ">").
    if (!text.empty() && text.back() == '>') {
        const std::size_t tail = tailStart(text, 64);
        const std::string loweredTail = platform::text::lowercasedNFC(std::string_view(text).substr(tail));
        for (const auto& marker : WhatsAppStrings::editedMarkers()) {
            if (!loweredTail.ends_with(marker)) continue;
            const std::size_t cut = tailStart(text, scalarCount(marker));
            text = edgeTrimmed(std::string_view(text).substr(0, cut));
            item.isEdited = true;
            break;
        }
    }
    // The lowered text of the phrase tests: only short bodies can be a phrase.
    std::optional<std::string> tested;
    if (text.size() <= 600)
        tested = trimmedOf(platform::text::lowercasedNFC(text), ". ");
    // `tested` is in NFC: the sets are looked up directly.
    if (tested && WhatsAppStrings::deletedPhrases().count(*tested)) {
        item.kind = WhatsAppLineKind::of(LK::deleted);
        item.text = text;
        return classified;
    }
    {
        const std::size_t nl = text.find('\n');
        const std::string_view first = std::string_view(text).substr(0, nl == std::string::npos ? text.size() : nl);
        if (const auto ref = attachmentReference(first, files)) {
            item.kind = WhatsAppLineKind::of(LK::attachment);
            item.attachmentName = ref->name;
            item.text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
            if (ref->unknownLabel) {
                classified.tentativeMarker = ref->unknownLabel;
                classified.tentativeText = text;
            }
            return classified;
        }
    }
    if (tested) {
        const std::string placeholder = trimmedOf(*tested, "<>");
        if (placeholder.find('\n') == std::string::npos) {
            const auto& media = WhatsAppStrings::mediaOmittedPhrases();
            const bool known = media.count(placeholder) || media.count("<" + placeholder + ">");
            const bool singleWord = text.starts_with("<") && text.ends_with(">") &&
                                    text.find(':') == std::string::npos && text.size() <= 160 &&
                                    platform::text::graphemeCountAtMost(text, 40) && !containsNonLetter(placeholder);
            if (known || singleWord) {
                item.kind = WhatsAppLineKind::mediaOmitted(placeholder);
                item.text = text;
                return classified;
            }
        }
    }
    if (text.starts_with("POLL:") ||
        (text.starts_with("\xF0\x9F\x93\x8A") && text.find("OPTION:") != std::string::npos)) {
        item.kind = WhatsAppLineKind::of(LK::poll);
        item.text = text;
        return classified;
    }
    {
        std::size_t p = 0;
        while (p < text.size()) {
            const std::size_t nl = std::min(text.find('\n', p), text.size());
            const std::string_view l = std::string_view(text).substr(p, nl - p);
            if (!l.empty()) {
                if (isLocationLine(l)) {
                    item.kind = WhatsAppLineKind::of(LK::location);
                    item.text = text;
                    return classified;
                }
                break;
            }
            p = nl + 1;
        }
    }
    item.kind = WhatsAppLineKind::of(LK::text);
    item.text = std::move(text);
    classified.lrmCandidate = bracketHeader && startsWithLRM;
    return classified;
}

WhatsAppParsedChat parse(const WhatsAppRawChat& raw, const WhatsAppParseOptions& options,
                         const std::unordered_set<std::string>& attachmentNames, const WhatsAppReadControl& control) {
    const WhatsAppExportAnalysis& analysis = raw.analysis;
    const std::string zone = options.timeZone.identifier();
    if (zone == "Etc/Unknown") throw std::invalid_argument("unknown time zone");
    // 1. Refusals.
    std::map<std::string, WhatsAppDayPeriodChoice> choices;
    for (const auto& [word, choice] : options.dayPeriods) choices[platform::text::nfc(word)] = choice;
    const auto choiceFor = [&](const std::string& word) -> std::optional<WhatsAppDayPeriodChoice> {
        auto it = choices.find(word);
        if (it == choices.end()) it = choices.find(platform::text::nfc(word));
        if (it == choices.end()) return std::nullopt;
        return it->second;
    };
    std::vector<std::string> unanswered;
    for (const auto& word : analysis.unknownTimeMarkers)
        if (!choiceFor(word)) unanswered.push_back(word);
    if (!unanswered.empty()) throw WhatsAppImportError::unsupportedTimeMarkers(unanswered);
    if (options.calendar == WhatsAppCalendarChoice::automatic && analysis.unsupportedCalendarYear)
        throw WhatsAppImportError::unsupportedCalendar(*analysis.unsupportedCalendarYear);
    WhatsAppParsedChat chat;
    if (options.dateOrder) {
        chat.order = *options.dateOrder;
        chat.orderBasis = "chosen by the user";
    } else if (analysis.dateOrder.decided) {
        chat.order = analysis.dateOrder.order;
        chat.orderBasis = analysis.dateOrder.basis;
    } else {
        throw WhatsAppImportError::dateOrderRequired();
    }
    chat.timeZone = options.timeZone;
    chat.lineCount = raw.lineCount;

    // 2. Which header lines are read.
    // The headers to read point into the raw chat; the unread ones are copied (they are few).
    std::vector<const Candidate*> headers;
    std::vector<Candidate> unread;
    if (options.readLooseLines || analysis.needsManualFormat) {
        headers.reserve(raw.candidates.size() + raw.looseCandidates.size());
        for (const auto* list : {&raw.candidates, &raw.looseCandidates})
            for (const auto& c : *list) headers.push_back(&c);
        std::stable_sort(headers.begin(), headers.end(),
                         [](const Candidate* a, const Candidate* b) { return a->lineStart < b->lineStart; });
    } else {
        headers.reserve(raw.candidates.size());
        for (const auto& c : raw.candidates) {
            if (raw.dominant && formatKey(c) == *raw.dominant) headers.push_back(&c);
            else unread.push_back(c);
        }
        unread.insert(unread.end(), raw.looseCandidates.begin(), raw.looseCandidates.end());
    }

    // 3. Reading the headers.
    TimeCache cache(zone);
    std::unordered_set<std::string> colonNames;
    for (const auto* set : {&raw.colonNames, &options.colonNames})
        for (const auto& name : *set) {
            colonNames.insert(name);
            colonNames.insert(platform::text::nfc(name));
        }
    std::vector<Resolved> resolved;
    resolved.reserve(headers.size());
    std::int64_t invalid = 0, placedAfter = 0;
    std::optional<std::int64_t> firstOutYear;
    std::set<std::string> calendarNotes;
    platform::Date previous{-1e300};
    const bool yearFirstOrder = chat.order == WhatsAppDateOrder::yearMonthDay;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i % 16384 == 0) control.checkStop();
        const Candidate& c = *headers[i];
        const auto fail = [&] {
            unread.push_back(c);
            ++invalid;
        };
        std::int64_t year, digits, month, day;
        if (!yearFirstOrder) {
            if (c.d1 > 3 || c.n1 > 31 || (c.d3 <= 1 && !c.era)) {
                fail();
                continue;
            }
            year = c.n3, digits = c.d3;
            const bool dayFirst = chat.order == WhatsAppDateOrder::dayMonthYear;
            day = dayFirst ? c.n1 : c.n2;
            month = dayFirst ? c.n2 : c.n1;
        } else {
            if (!(c.d1 == 2 || c.d1 > 3 || c.n1 > 31)) {
                fail();
                continue;
            }
            year = c.n1, digits = c.d1, month = c.n2, day = c.n3;
        }
        const auto ry = resolveYear(year, static_cast<int>(digits), options.calendar, c.era, raw.buddhistTwoDigitYears);
        if (ry.kind == CalendarKind::gregorian && (ry.year < 1990 || ry.year > 2200)) {
            if (!firstOutYear) firstOutYear = ry.year;
            fail();
            continue;
        }
        if (month < 1 || month > 12 || day < 1 || day > 31) {
            fail();
            continue;
        }
        std::optional<int> hour;
        if (c.ampmKind == AMPM::Kind::period) {
            hour = resolveHour(c.hour, c.mask);
        } else if (c.ampmKind == AMPM::Kind::unknown) {
            const std::string& word = raw.unknownWords.at(static_cast<std::size_t>(c.unknownWord));
            if (const auto choice = choiceFor(word)) hour = resolveHour(c.hour, hourMask(*choice));
        } else {
            hour = c.hour;
        }
        if (!hour || *hour > 23) {
            fail();
            continue;
        }
        const std::int64_t second = c.second < 0 ? 0 : c.second;
        auto instant = cache.date(ry.kind, ry.year, month, day, *hour, c.minute, second);
        if (!instant) {
            fail();
            continue;
        }
        if (*instant < previous) {
            if (const auto later = cache.laterOccurrence(*instant, *hour, c.minute, previous)) {
                instant = later;
                ++placedAfter;
            }
        }
        if (ry.kind != CalendarKind::gregorian) {
            const std::int64_t g = cache.gregorianYear(*instant);
            if (g < 1990 || g > 2200) {
                if (!firstOutYear) firstOutYear = ry.year;
                fail();
                continue;
            }
        }
        // Calendar notes.
        if (ry.kind == CalendarKind::gregorian) {
            const bool firstIsYear = c.d1 > 3 || c.n1 > 31;
            const std::int64_t written = firstIsYear ? c.n1 : c.n3;
            const std::int64_t writtenDigits = firstIsYear ? c.d1 : c.d3;
            if (c.era) {
                calendarNotes.insert(
                    "The dates in this file use Japanese era years (such as R4). Courtleaf converted them to "
                    "Gregorian years.");
            } else if (options.calendar == WhatsAppCalendarChoice::buddhist ||
                       (options.calendar == WhatsAppCalendarChoice::automatic && written >= 2501 && written <= 2699)) {
                calendarNotes.insert(
                    "The dates in this file use Buddhist Era years (543 more than the Gregorian year). Courtleaf "
                    "converted them to Gregorian years.");
            } else if (options.calendar == WhatsAppCalendarChoice::automatic && raw.buddhistTwoDigitYears &&
                       writtenDigits == 2 && written >= 52) {
                const std::string two = (written < 10 ? "0" : "") + std::to_string(written);
                calendarNotes.insert("The years in this file have two digits and read as far in the future (such as " +
                                     two + "), so they were read as Buddhist Era years (25" + two + " is the year " +
                                     std::to_string(ry.year) +
                                     "). If that is wrong, set the format by hand when importing.");
            }
        } else if (ry.kind == CalendarKind::islamic) {
            calendarNotes.insert(
                "The dates in this file are written in the Hijri (Umm al-Qura) calendar. Courtleaf converted them "
                "to Gregorian dates.");
        } else {
            calendarNotes.insert(
                "The dates in this file are written in the Persian (Solar Hijri) calendar. Courtleaf converted "
                "them to Gregorian dates.");
        }
        resolved.push_back({i, *instant});
        previous = *instant;
    }

    // 4. No messages.
    if (resolved.empty()) {
        if (firstOutYear) throw WhatsAppImportError::unsupportedCalendar(*firstOutYear);
        throw WhatsAppImportError::noMessages();
    }

    // 5. Notes of the header pass.
    std::vector<std::string> notes = raw.decodeNotes;
    if (invalid > 0)
        notes.push_back(std::to_string(invalid) + " line(s) that look like a date but are not valid under " +
                        std::string(pattern(chat.order)) + " were read as part of the message before them.");
    notes.insert(notes.end(), calendarNotes.begin(), calendarNotes.end());
    if (cache.gaps > 0)
        notes.push_back(std::to_string(cache.gaps) + " time(s) in this chat fall into an hour that does not exist in " +
                        zone +
                        " on that date (the clocks moved forward). They were set one hour later. This often means "
                        "the chat was written in another time zone: check the zone chosen when importing.");
    if (cache.repeatedHourTimes > placedAfter)
        notes.push_back(std::to_string(cache.repeatedHourTimes - placedAfter) +
                        " time(s) in this chat fall into an hour that happens twice in " + zone +
                        " (the clocks moved back) and the file does not say which. They were read as the first of "
                        "the two, so the real moment may be one hour later.");
    if (placedAfter > 0)
        notes.push_back(std::to_string(placedAfter) + " time(s) in this chat fall into an hour that happens twice in " +
                        zone + " (the clocks moved back). They were placed after the message above them, in the "
                               "order of the file.");

    // 6. Bodies.
    std::stable_sort(unread.begin(), unread.end(),
                     [](const Candidate& a, const Candidate& b) { return a.lineStart < b.lineStart; });
    const std::string_view bytes = raw.bytes;
    const auto size = static_cast<std::int64_t>(bytes.size());
    std::int64_t textEnd = size;
    while (textEnd > 0 && (bytes[static_cast<std::size_t>(textEnd - 1)] == '\n' ||
                           bytes[static_cast<std::size_t>(textEnd - 1)] == '\r'))
        --textEnd;
    // The scan leaves clean UTF-8 and bodies start and end on character
    // boundaries: a body is then a plain copy. Anything else is repaired.
    const bool clean = platform::text::isValidUTF8(bytes);
    const auto decode = [&](std::int64_t from, std::int64_t to) {
        if (to <= from) return std::string();
        const auto part = bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        if (clean && (to >= size || (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(to)]) & 0xC0) != 0x80) &&
            (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(from)]) & 0xC0) != 0x80)
            return std::string(part);
        return platform::text::repairUTF8(part);
    };
    std::size_t unreadPos = 0;
    const Candidate& firstHeader = *headers[resolved.front().candidate];
    bool preamble = false;
    if (!unread.empty() && unread.front().lineStart < firstHeader.lineStart) {
        const std::int64_t from = unread.front().lineStart;
        const std::int64_t to = std::max(from, std::min(firstHeader.prevLineEnd, size));
        WhatsAppParsedItem item;
        item.index = -1;
        item.line = unread.front().line;
        item.date = resolved.front().date + (-0.001);
        item.kind = WhatsAppLineKind::of(LK::system);
        item.text = edgeTrimmed(normalizedLineBreaks(decode(from, to)));
        item.readerNote = std::string(WhatsAppStrings::embeddedHeaderNote);
        chat.items.push_back(std::move(item));
        preamble = true;
        while (unreadPos < unread.size() && unread[unreadPos].lineStart < firstHeader.lineStart) ++unreadPos;
    }
    chat.items.reserve(chat.items.size() + resolved.size());
    std::int64_t truncated = 0;
    std::unordered_map<std::string, std::int64_t> markerCounts;
    // The few items that the passes below may still change.
    struct Tentative {
        std::size_t item;
        std::string marker;
        std::optional<std::string> text;
    };
    std::vector<Tentative> tentatives;
    std::vector<std::size_t> lrmItems;
    platform::Date previousHeader{-1e300}, previousItem{-1e300};
    for (std::size_t r = 0; r < resolved.size(); ++r) {
        if (r % 16384 == 0) control.checkStop();
        const Candidate& c = *headers[resolved[r].candidate];
        std::int64_t end = r + 1 < resolved.size() ? headers[resolved[r + 1].candidate]->prevLineEnd : textEnd;
        end = std::max(std::min(end, size), c.bodyStart);
        bool cut = false;
        if (end - c.bodyStart > maxMessageBytes) {
            end = c.bodyStart + maxMessageBytes;
            while (end > c.bodyStart && (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(end)]) & 0xC0) == 0x80)
                --end;
            cut = true;
            ++truncated;
        }
        std::string body = normalizedLineBreaks(decode(c.bodyStart, end));
        while (!body.empty() && body.back() == '\n') body.pop_back();
        const platform::Date instant = resolved[r].date;
        const platform::Date date = instant == previousHeader ? previousItem + 0.000001 : instant;
        previousHeader = instant;
        previousItem = date;
        ClassifiedBody classified =
            classifyBody(body, c.leadingMark, c.cls == HeaderClass::bracket, attachmentNames, colonNames);
        WhatsAppParsedItem& item = classified.item;
        item.index = static_cast<std::int64_t>(chat.items.size()) - (preamble ? 1 : 0);
        item.line = c.line;
        item.date = date;
        item.wasTruncated = cut;
        item.minuteOnly = c.second < 0;
        item.writtenTime = writtenHeaderText(bytes, c.lineStart, c.bodyStart);
        while (unreadPos < unread.size() && unread[unreadPos].lineStart < c.lineStart) ++unreadPos;
        if (unreadPos < unread.size() && unread[unreadPos].lineStart < end) {
            item.readerNote = std::string(WhatsAppStrings::embeddedHeaderNote);
            while (unreadPos < unread.size() && unread[unreadPos].lineStart < end) ++unreadPos;
        }
        if (r == 0 && item.sender && item.kind.kind == LK::text && isEncryptionNotice(item.text)) {
            item.text = *item.sender + ": " + item.text;
            item.sender.reset();
            item.kind = WhatsAppLineKind::of(LK::system);
        }
        if (classified.lrmCandidate) lrmItems.push_back(chat.items.size());
        if (classified.tentativeMarker) {
            ++markerCounts[*classified.tentativeMarker];
            tentatives.push_back({chat.items.size(), std::move(*classified.tentativeMarker),
                                  std::move(classified.tentativeText)});
        }
        chat.items.push_back(std::move(item));
    }

    // 8. Passes over all items.
    if (truncated > 0)
        notes.push_back(std::to_string(truncated) +
                        " message(s) were longer than 4 MB and were cut at that length. The rest of each one is not in "
                        "this exhibit.");
    for (auto& t : tentatives) {
        if (markerCounts[t.marker] > 1 || !t.text) continue;
        WhatsAppParsedItem& item = chat.items[t.item];
        item.kind = WhatsAppLineKind::of(LK::text);
        item.text = std::move(*t.text);
        item.attachmentName.reset();
    }
    tentatives = {};
    std::vector<bool> lrmCandidate(chat.items.size());
    for (const std::size_t i : lrmItems) lrmCandidate[i] = true;
    lrmItems = {};
    {
        std::unordered_set<std::string> plain;
        for (std::size_t i = 0; i < chat.items.size(); ++i) {
            const auto& item = chat.items[i];
            if (item.kind.kind == LK::text && !lrmCandidate[i] && item.sender) plain.insert(*item.sender);
        }
        const auto keyOf = [](const WhatsAppParsedItem& item, std::string& trimmed) {
            trimmed = item.text.size() <= 600 ? trimmedOf(platform::text::lowercasedFast(item.text), ". <>") : item.text;
            return *item.sender + '\x01' + trimmed;
        };
        std::unordered_map<std::string, std::int64_t> keys;
        std::string trimmed;
        for (std::size_t i = 0; i < chat.items.size(); ++i)
            if (lrmCandidate[i] && chat.items[i].sender) ++keys[keyOf(chat.items[i], trimmed)];
        for (std::size_t i = 0; i < chat.items.size(); ++i) {
            if (!lrmCandidate[i]) continue;
            auto& item = chat.items[i];
            if (!item.sender) continue;
            const std::string key = keyOf(item, trimmed);
            bool placeholder = false;
            if (plain.count(*item.sender) || keys[key] >= 2) {
                std::size_t wordsCount = 0;
                for (std::size_t p = 0; p < trimmed.size();) {
                    const std::size_t q = std::min(trimmed.find(' ', p), trimmed.size());
                    wordsCount += q > p;
                    p = q + 1;
                }
                bool digit = false;
                for (std::size_t i = 0; i < trimmed.size() && !digit;)
                    digit = platform::text::decimalDigitValue(platform::text::scalarAt(trimmed, i)) >= 0;
                placeholder = trimmed.find('\n') == std::string::npos && wordsCount <= 3 &&
                              platform::text::graphemeCountAtMost(trimmed, 30) && !digit &&
                              platform::text::graphemeCountAtMost(item.text, 40);
            }
            if (placeholder) {
                item.kind = WhatsAppLineKind::mediaOmitted(trimmed);
            } else {
                item.text = *item.sender + ": " + item.text;
                item.sender.reset();
                item.kind = WhatsAppLineKind::of(LK::system);
            }
        }
    }
    {
        std::unordered_map<std::string, std::int64_t> senders;
        for (const auto& item : chat.items)
            if (item.sender) ++senders[*item.sender];
        for (auto& item : chat.items)
            if (item.sender && senders[*item.sender] == 1 && !platform::text::graphemeCountAtMost(*item.sender, 45)) {
                item.text = *item.sender + ": " + item.text;
                item.sender.reset();
                item.kind = WhatsAppLineKind::of(LK::system);
            }
        std::unordered_set<std::string> seen;
        for (const auto& item : chat.items)
            if (item.sender && seen.insert(*item.sender).second) chat.participants.push_back(*item.sender);
    }

    // 9. Notes and warnings.
    if (mentionsLinesBeforeFirstMessage(analysis.notes))
        for (auto& n : linesBeforeFirstMessageNotes(analysis.notes)) notes.push_back(n);
    std::vector<std::string> warnings;
    if (!unread.empty())
        warnings.push_back(WhatsAppStrings::unreadLinesNote(static_cast<std::int64_t>(unread.size()), unread.front().line));
    for (auto& n : addDateReaderNotes(chat.items, zone, control.currentDate())) warnings.push_back(n);
    if (auto n = oneMessageNamesNote(chat.items)) notes.push_back(*n);
    chat.warnings = warnings;
    chat.notes = std::move(warnings);
    chat.notes.insert(chat.notes.end(), notes.begin(), notes.end());
    return chat;
}

}  // namespace courtleaf::WhatsAppExportParser
