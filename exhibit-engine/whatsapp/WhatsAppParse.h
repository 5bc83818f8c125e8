#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/whatsapp/WhatsAppChoices.h"
#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "platform/Date.h"

// The parse of a scanned chat export into dated items: the user's reading
// choices applied, each header read into an instant in the chosen zone, the
// text between headers cut into bodies and classified, and the notes and
// warnings that say what was converted, moved, cut or could not be read.
//
// The items are this reader's own records; turning them into the exhibit
// model's messages belongs to the export source.
namespace courtleaf {

struct WhatsAppParseOptions {
    std::optional<WhatsAppDateOrder> dateOrder;
    // The zone every written time is read in. An identifier ICU does not
    // know ("Etc/Unknown") is refused by the parse, never read as UTC.
    ZoneRef timeZone;
    WhatsAppCalendarChoice calendar = WhatsAppCalendarChoice::automatic;
    // Keyed by the word as the scan reports it (compared in NFC).
    std::map<std::string, WhatsAppDayPeriodChoice> dayPeriods;
    std::unordered_set<std::string> colonNames;
    bool readLooseLines = false;
};

struct WhatsAppLineKind {
    enum class Case : std::uint8_t { text, system, deleted, mediaOmitted, attachment, location, poll };
    Case kind = Case::text;
    std::string placeholder;  // mediaOmitted only

    static WhatsAppLineKind of(Case c) { return {c, {}}; }
    static WhatsAppLineKind mediaOmitted(std::string placeholder) { return {Case::mediaOmitted, std::move(placeholder)}; }
    friend bool operator==(const WhatsAppLineKind&, const WhatsAppLineKind&) = default;
};

// The case name ("mediaOmitted"), and back (exact names only).
std::string_view toString(WhatsAppLineKind::Case kind);
std::optional<WhatsAppLineKind::Case> lineKindFromString(std::string_view text);

struct WhatsAppParsedItem {
    std::int64_t index = 0;
    std::int64_t line = 0;
    platform::Date date;
    std::optional<std::string> sender;
    std::string text;
    WhatsAppLineKind kind;
    std::optional<std::string> attachmentName;
    std::string writtenTime;
    std::optional<std::string> readerNote;
    // The flags together, after the texts: a chat holds millions of items.
    bool isEdited = false;
    bool markedText = false;
    bool minuteOnly = false;
    bool wasTruncated = false;
};

struct WhatsAppParsedChat {
    std::vector<WhatsAppParsedItem> items;
    WhatsAppDateOrder order = WhatsAppDateOrder::dayMonthYear;
    std::string orderBasis;
    ZoneRef timeZone;
    std::vector<std::string> participants;
    std::vector<std::string> notes;
    std::int64_t lineCount = 0;
    std::vector<std::string> warnings;
};

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

inline constexpr std::int64_t maxMessageBytes = 4000000;

// Throws WhatsAppImportError (unsupportedTimeMarkers, unsupportedCalendar,
// dateOrderRequired, noMessages), std::invalid_argument for a time zone ICU
// does not know, or courtleaf::Cancelled.
WhatsAppParsedChat parse(const WhatsAppRawChat& raw, const WhatsAppParseOptions& options,
                         const std::unordered_set<std::string>& attachmentNames,
                         const WhatsAppReadControl& control = {});

// An item read from its body, with what the passes over the whole chat still
// decide: an attachment label seen once is text after all, and a line that
// starts with a left-to-right mark may be a placeholder. Only the few items
// concerned carry these, outside the item.
struct ClassifiedBody {
    WhatsAppParsedItem item;
    std::optional<std::string> tentativeMarker;  // an unknown attachment label
    std::optional<std::string> tentativeText;    // the text should the label be text
    bool lrmCandidate = false;
};

ClassifiedBody classifyBody(std::string_view body, bool leadingMark, bool bracketHeader,
                            const std::unordered_set<std::string>& files,
                            const std::unordered_set<std::string>& colonNames);

}  // namespace courtleaf::WhatsAppExportParser

namespace courtleaf {

// Reader notes on items dated in the future or out of time order; the chat
// notes that describe them (future dates first).
std::vector<std::string> addDateReaderNotes(std::vector<WhatsAppParsedItem>& items, const std::string& zone,
                                            platform::Date now);
std::optional<std::string> oneMessageNamesNote(const std::vector<WhatsAppParsedItem>& items);
bool mentionsLinesBeforeFirstMessage(const std::vector<std::string>& notes);

}  // namespace courtleaf
