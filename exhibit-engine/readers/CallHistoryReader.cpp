/*
 * Turns the rows of a SQLite ZCALLRECORD table into Call values sorted by date. The two factories
 * wrap a SQLiteReader, either over a private copy (3 attempts) or over the file in place. calls()
 * builds a SELECT in which every missing column but ZDATE reads as NULL, converts each row, keeps
 * those inside the inclusive bounds and sorts the result. Each run of calls() stores its counts of
 * undated rows and rejected durations for skippedRecords() and invalidDurations().
 */
#include "exhibit-engine/readers/CallHistoryReader.h"

#include <algorithm>
#include <cmath>

#include "exhibit-engine/sqlite/AppleTimestamp.h"

namespace courtleaf {

namespace {

// SQLite's fundamental type codes, compared with what columnType returns.
constexpr int sqliteInteger = 1;
constexpr int sqliteFloat = 2;
constexpr int sqliteNull = 5;

// Trims white space, line breaks and NUL characters (ASCII and Unicode white space).
std::string trimmedAddress(const std::string& text) {
    // NUL, space, and tab through carriage return (tab, LF, VT, FF, CR).
    const auto blank = [](unsigned char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t begin = 0, end = text.size();
    for (;;) {
        while (begin < end && blank(static_cast<unsigned char>(text[begin]))) ++begin;
        while (end > begin && blank(static_cast<unsigned char>(text[end - 1]))) --end;
        // Unicode white space at either end (U+0085, U+00A0, U+2000...U+200A, U+2028/9, U+202F, U+205F, U+3000).
        bool changed = false;
        // Each pattern is UTF-8 bytes and is removed from at most one end per pass, so a pattern
        // found at both ends loses its trailing copy on a later pass.
        for (std::string_view ws : {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
                                    "\u202F", "\u205F", "\u3000"}) {
            // Rebuilt for every pattern, since begin and end can move inside this loop.
            const std::string_view view(text.data() + begin, end - begin);
            if (view.starts_with(ws)) begin += ws.size(), changed = true;
            else if (view.ends_with(ws)) end -= ws.size(), changed = true;
        }
        if (!changed) break;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// message_ reads reason_ after the move, which works because reason_ is declared, and so
// initialised, first.
CallHistoryReaderError::CallHistoryReaderError(std::string reason)
    : reason_(std::move(reason)), message_("Not a readable call history: " + reason_) {}

CallHistoryReaderError CallHistoryReaderError::notACallHistory(std::string reason) {
    return CallHistoryReaderError(std::move(reason));
}

std::unique_ptr<CallHistoryReader> CallHistoryReader::copying(const std::filesystem::path& database) {
    return std::unique_ptr<CallHistoryReader>(new CallHistoryReader(SQLiteReader::copying(database, 3)));
}

std::unique_ptr<CallHistoryReader> CallHistoryReader::inPlace(const std::filesystem::path& database) {
    return std::unique_ptr<CallHistoryReader>(new CallHistoryReader(SQLiteReader::inPlace(database)));
}

std::vector<Call> CallHistoryReader::calls(std::optional<platform::Date> from, std::optional<platform::Date> to,
                                           const DisplayName& displayName) {
    // A closed reader fails with its own error; any other failed table test
    // means there is no call history to read.
    if (reader_->isClosed()) reader_->hasTable("ZCALLRECORD");
    bool hasTable = false;
    // A table test that fails on an open reader counts as no table.
    try {
        hasTable = reader_->hasTable("ZCALLRECORD");
    } catch (const SQLiteReaderError&) {
        hasTable = false;
    }
    if (!hasTable) throw CallHistoryReaderError::notACallHistory("no ZCALLRECORD table");
    const std::set<std::string> columns = reader_->columns("ZCALLRECORD");
    // The column set holds lower-cased names.
    if (!columns.count("zdate")) throw CallHistoryReaderError::notACallHistory("no ZDATE column");
    // Every selected name exists in each row, either the real column or NULL, so the lookups by
    // name below never miss a column.
    const auto item = [&](const char* name) {
        return columns.count(SQLiteRow::lowercased(name)) ? std::string("c.") + name + " AS " + name
                                                          : std::string("NULL AS ") + name;
    };
    // Falls back to ROWID as the sort and id key when there is no Z_PK.
    const std::string sql = std::string("SELECT ") + (columns.count("z_pk") ? "c.Z_PK" : "c.ROWID") + " AS pk, " +
                            item("ZUNIQUE_ID") + ", " + item("ZDATE") + ", " + item("ZDURATION") + ", " +
                            item("ZORIGINATED") + ",\n       " + item("ZANSWERED") + ", " + item("ZADDRESS") + ", " +
                            item("ZCALLTYPE") + ", " + item("ZSERVICE_PROVIDER") + "\nFROM ZCALLRECORD c";
    std::int64_t skipped = 0, invalid = 0;
    std::vector<std::pair<std::int64_t, Call>> found;
    reader_->query(sql, {}, [&](const SQLiteRow& r) {
        const int dateType = r.columnType("ZDATE");
        std::optional<platform::Date> date;
        // Only numeric dates are converted; text, blob or NULL dates, and values AppleTimestamp
        // rejects, are skipped and counted.
        if (dateType == sqliteInteger || dateType == sqliteFloat) date = AppleTimestamp::date(r.real("ZDATE"));
        if (!date) {
            ++skipped;
            return;
        }
        // Rows outside the bounds are dropped without being counted.
        if ((from && *date < *from) || (to && *date > *to)) return;
        // ZORIGINATED outranks ZANSWERED; a row with neither is missed.
        CallDirection direction = CallDirection::missed;
        if (r.boolean("ZORIGINATED")) direction = CallDirection::outgoing;
        else if (r.boolean("ZANSWERED")) direction = CallDirection::incoming;
        std::string handle;
        if (auto address = r.string("ZADDRESS")) handle = trimmedAddress(*address);
        if (handle.empty()) handle = "Unknown";
        // A NULL key becomes 0.
        const std::int64_t key = r.int64("pk").value_or(0);
        const auto unique = r.string("ZUNIQUE_ID");
        double duration = 0;
        const int durationType = r.columnType("ZDURATION");
        if (durationType != sqliteNull) {
            const std::optional<double> value =
                durationType == sqliteInteger || durationType == sqliteFloat ? r.real("ZDURATION") : std::nullopt;
            // A NULL duration stays 0 uncounted. Finite values from 0 to maxDuration are kept,
            // with -0.0 turned into 0. Text, or 3000000 (above 2678400), gives 0 and is counted.
            if (value && std::isfinite(*value) && *value >= 0 && *value <= maxDuration) duration = *value == 0 ? 0 : *value;
            else ++invalid;
        }
        std::string service;
        const auto callType = r.int64("ZCALLTYPE");
        // Known ZCALLTYPE codes decide the service before ZSERVICE_PROVIDER is read.
        if (callType && *callType == 1) service = "Phone";
        else if (callType && *callType == 8) service = "FaceTime Video";
        else if (callType && *callType == 16) service = "FaceTime Audio";
        else {
            const auto provider = r.string("ZSERVICE_PROVIDER");
            if (!provider || provider->empty() || *provider == "com.apple.Telephony") service = "Phone";
            else if (*provider == "com.apple.FaceTime") service = "FaceTime";
            else service = *provider;
        }
        // The id uses ZUNIQUE_ID when it is not NULL, otherwise the row key.
        Call call{unique ? "call:" + *unique : "call:" + std::to_string(key),
                  *date,
                  duration,
                  direction,
                  {handle, displayName ? displayName(handle) : std::nullopt, false},
                  std::move(service)};
        found.emplace_back(key, std::move(call));
    });
    // Counts from an earlier run are replaced, not added to.
    skippedRecords_ = skipped;
    invalidDurations_ = invalid;
    // Orders by date, then by row key; rows equal on both keep query order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.second.date != b.second.date) return a.second.date < b.second.date;
        return a.first < b.first;
    });
    std::vector<Call> out;
    out.reserve(found.size());
    for (auto& [key, call] : found) out.push_back(std::move(call));
    return out;
}

}  // namespace courtleaf
