#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    // mediaOmitted only: a view, like the item's texts, that lives as long
    // as the chat holding the item (a known phrase is viewed in the phrase
    // set, any other placeholder, lowercased, is kept in the chat's store).
    std::string_view placeholder;
    // Last: an item keeps its flags in the room after it.
    Case kind = Case::text;

    static WhatsAppLineKind of(Case c) { return {{}, c}; }
    static WhatsAppLineKind mediaOmitted(std::string_view placeholder) { return {placeholder, Case::mediaOmitted}; }
    friend bool operator==(const WhatsAppLineKind&, const WhatsAppLineKind&) = default;
};

// The case name ("mediaOmitted"), and back (exact names only).
std::string_view toString(WhatsAppLineKind::Case kind);
std::optional<WhatsAppLineKind::Case> lineKindFromString(std::string_view text);

// Texts kept at stable addresses: what a parse makes that is not a piece of
// the chat text (a repaired body, "Name: text" of a system line, a reader
// note). Moving the store keeps every text where it is.
class WhatsAppTextStore {
public:
    WhatsAppTextStore() = default;
    WhatsAppTextStore(WhatsAppTextStore&&) noexcept = default;
    WhatsAppTextStore& operator=(WhatsAppTextStore&&) noexcept = default;
    WhatsAppTextStore(const WhatsAppTextStore&) = delete;
    WhatsAppTextStore& operator=(const WhatsAppTextStore&) = delete;

    // A copy of the text that lives as long as the store.
    std::string_view keep(std::string_view text);
    // The texts one after the other, kept as one.
    std::string_view keepJoined(std::initializer_list<std::string_view> parts);
    std::size_t bytesKept() const { return kept_; }
    // Takes over the texts of another store (they stay where they are).
    void adopt(WhatsAppTextStore&& other);

private:
    char* room(std::size_t size);
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
    std::size_t kept_ = 0;
};

// A text view or none, as std::optional<std::string_view> has it, in the
// room of the view alone (16 bytes, not 24): a chat holds millions of items
// with three of them. Absent is a null address; a present empty view keeps
// an address of its own.
class OptionalTextView {
public:
    constexpr OptionalTextView() noexcept = default;
    constexpr OptionalTextView(std::nullopt_t) noexcept {}
    constexpr OptionalTextView(std::string_view text) noexcept
        : data_(text.data() ? text.data() : ""), size_(text.size()) {}
    template <typename T>
        requires(std::convertible_to<const T&, std::string_view> && !std::same_as<T, std::string_view>)
    constexpr OptionalTextView(const T& text) : OptionalTextView(std::string_view(text)) {}
    constexpr OptionalTextView(const std::optional<std::string_view>& text) noexcept {
        if (text) *this = OptionalTextView(*text);
    }

    constexpr bool has_value() const noexcept { return data_ != nullptr; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // The view (a value: there is no view object to point to).
    constexpr std::string_view operator*() const noexcept { return {data_, size_}; }
    struct Arrow {
        std::string_view view;
        constexpr const std::string_view* operator->() const noexcept { return &view; }
    };
    constexpr Arrow operator->() const noexcept { return {**this}; }
    constexpr std::string_view value() const {
        if (!has_value()) throw std::bad_optional_access();
        return **this;
    }
    constexpr std::string_view value_or(std::string_view otherwise) const noexcept {
        return has_value() ? **this : otherwise;
    }
    constexpr void reset() noexcept { *this = {}; }
    constexpr std::string_view emplace(std::string_view text) noexcept {
        *this = OptionalTextView(text);
        return **this;
    }
    constexpr operator std::optional<std::string_view>() const noexcept {
        return has_value() ? std::optional<std::string_view>(**this) : std::nullopt;
    }

    friend constexpr bool operator==(const OptionalTextView& a, const OptionalTextView& b) noexcept {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend constexpr bool operator==(const OptionalTextView& a, std::nullopt_t) noexcept { return !a.has_value(); }
    template <typename T>
        requires std::convertible_to<const T&, std::string_view>
    friend constexpr bool operator==(const OptionalTextView& a, const T& b) {
        return a.has_value() && *a == std::string_view(b);
    }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Written as std::optional would be printed by a test: the text, or "(nullopt)".
std::ostream& operator<<(std::ostream& out, const OptionalTextView& text);

// An item's texts are views into the chat that holds it: into its text or
// its store. An item outlives neither; copy a text (std::string(item.text))
// to keep it longer.
// A chat holds millions of items: the fields are laid out to take 128 bytes.
struct WhatsAppParsedItem {
    std::int64_t index = 0;
    std::int64_t line = 0;
    platform::Date date;
    OptionalTextView sender;
    std::string_view text;
    OptionalTextView attachmentName;
    std::string_view writtenTime;
    OptionalTextView readerNote;
    // The flags take the room left after the kind.
    [[no_unique_address]] WhatsAppLineKind kind;
    bool isEdited = false;
    bool markedText = false;
    bool minuteOnly = false;
    bool wasTruncated = false;
};
static_assert(sizeof(OptionalTextView) == 16);
static_assert(sizeof(WhatsAppParsedItem) <= 128);

// Holds the texts its items point into: it moves, and is never copied (the
// copies' items would point into the original).
struct WhatsAppParsedChat {
    WhatsAppParsedChat() = default;
    WhatsAppParsedChat(WhatsAppParsedChat&&) noexcept = default;
    WhatsAppParsedChat& operator=(WhatsAppParsedChat&&) noexcept = default;
    WhatsAppParsedChat(const WhatsAppParsedChat&) = delete;
    WhatsAppParsedChat& operator=(const WhatsAppParsedChat&) = delete;

    std::vector<WhatsAppParsedItem> items;
    WhatsAppDateOrder order = WhatsAppDateOrder::dayMonthYear;
    std::string orderBasis;
    ZoneRef timeZone;
    std::vector<std::string> participants;
    std::vector<std::string> notes;
    std::int64_t lineCount = 0;
    std::vector<std::string> warnings;
    // The chat text as UTF-8 (the scan's text) and the texts the parse made.
    std::unique_ptr<const std::string> text;
    WhatsAppTextStore store;
};

}  // namespace courtleaf

namespace courtleaf::WhatsAppExportParser {

inline constexpr std::int64_t maxMessageBytes = 4000000;

// Throws WhatsAppImportError (unsupportedTimeMarkers, unsupportedCalendar,
// dateOrderRequired, noMessages), std::invalid_argument for a time zone ICU
// does not know, or courtleaf::Cancelled.
// The chat keeps a copy of the raw chat's text.
WhatsAppParsedChat parse(const WhatsAppRawChat& raw, const WhatsAppParseOptions& options,
                         const std::unordered_set<std::string>& attachmentNames,
                         const WhatsAppReadControl& control = {});
// The same, taking the raw chat over: its text moves into the chat (no copy)
// and its header list is let go as soon as the headers are read.
WhatsAppParsedChat parse(WhatsAppRawChat&& raw, const WhatsAppParseOptions& options,
                         const std::unordered_set<std::string>& attachmentNames,
                         const WhatsAppReadControl& control = {});

// An item read from its body, with what the passes over the whole chat still
// decide: an attachment label seen once is text after all, and a line that
// starts with a left-to-right mark may be a placeholder. Only the few items
// concerned carry these, outside the item. The item's texts are views into
// `body` or into `store`.
struct ClassifiedBody {
    WhatsAppParsedItem item;
    std::optional<std::string> tentativeMarker;  // an unknown attachment label
    std::optional<std::string_view> tentativeText;  // the text should the label be text
    bool lrmCandidate = false;
};

// `split`, when known, is the scan's split of the body's first line (offsets
// into `body`), taken instead of splitting it again; only without confirmed
// names (`colonNames` empty) does it read the same.
ClassifiedBody classifyBody(std::string_view body, bool leadingMark, bool bracketHeader,
                            const std::unordered_set<std::string>& files,
                            const std::unordered_set<std::string>& colonNames, WhatsAppTextStore& store,
                            PackedSplit split = {});

}  // namespace courtleaf::WhatsAppExportParser

namespace courtleaf {

// Reader notes on items dated in the future or out of time order; the chat
// notes that describe them (future dates first).
// Notes joined to a note already there are kept in `store`.
std::vector<std::string> addDateReaderNotes(std::vector<WhatsAppParsedItem>& items, const std::string& zone,
                                            platform::Date now, WhatsAppTextStore& store);
std::optional<std::string> oneMessageNamesNote(const std::vector<WhatsAppParsedItem>& items);
bool mentionsLinesBeforeFirstMessage(const std::vector<std::string>& notes);

}  // namespace courtleaf
