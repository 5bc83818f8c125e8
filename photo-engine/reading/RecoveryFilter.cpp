/*
 * Splits SQL into statements and decides which of them may pass. A shared token scan (`scan`) and
 * a resumable byte-by-byte `Splitter` both skip quotes and comments, so that a ";" or keyword only
 * counts when it is bare. `isSafeSchemaText` accepts schema text only if it splits into exactly
 * one CREATE of a listed kind with no ATTACH, DETACH or VACUUM word. `isAllowedRecoveryStatement`
 * builds on that to judge each statement of a rebuild's output. `StreamFilter` feeds arbitrary
 * pieces through one kept `Splitter`, writes the allowed statements and counts the rest.
 */
#include "photo-engine/reading/RecoveryFilter.h"

#include <array>
#include <cctype>

namespace snapwarden::RecoveryFilter {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isWordChar(char c) {
    // Bytes of 0x80 and above count as word characters, so a multi-byte UTF-8 name stays one word;
    // "_" and "$" do too, matching what identifiers may contain.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Walks SQL text token by token, outside quotes and comments, calling
// `onWord` with each bare word and `onSemicolon` with the position of each
// ";". A string literal is handed to `onString` (its raw inside, quotes
// doubled). Stops early when a callback answers false.
template <class Word, class Semicolon, class String>
void scan(std::string_view sql, Word&& onWord, Semicolon&& onSemicolon, String&& onString) {
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        // Each of the four quote forms hides its content. Inside '…', "…" and `…`, a doubled
        // closing character is part of the text (so 'it''s' is one literal), while a [...] name
        // ends at its first "]".
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t j = i + 1;
            for (;;) {
                if (j >= n) return;  // unterminated: nothing further counts
                if (sql[j] == close) {
                    if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // Only single-quoted literals reach `onString`; the contents of double-quoted,
            // back-quoted and bracketed names are skipped without any callback.
            if (c == '\'' && !onString(sql.substr(i + 1, j - i - 1))) return;
            i = j + 1;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const auto end = sql.find("*/", i + 2);
            // An unterminated block comment ends the scan, just as an unterminated quote does, so
            // nothing after it is seen as a word or ";".
            if (end == std::string_view::npos) return;
            i = end + 2;
        } else if (c == ';') {
            if (!onSemicolon(i)) return;
            ++i;
        } else if (isWordChar(c)) {
            std::size_t j = i;
            while (j < n && isWordChar(sql[j])) ++j;
            // The whole run of word characters is passed as one word, and scanning resumes right
            // after it.
            if (!onWord(sql.substr(i, j - i))) return;
            i = j;
        } else {
            ++i;
        }
    }
}

// Only ASCII letters change; bytes of 0x80 and above pass through unchanged.
std::string upper(std::string_view word) {
    std::string text(word);
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The first few bare words of a statement, upper-cased.
std::vector<std::string> leadingWords(std::string_view statement, std::size_t count) {
    std::vector<std::string> words;
    scan(
        statement,
        [&](std::string_view word) {
            words.push_back(upper(word));
            // The scan stops once `count` words are collected, so a long statement is not walked
            // to its end. Words inside comments and quotes are never counted.
            return words.size() < count;
        },
        [](std::size_t) { return true; }, [](std::string_view) { return true; });
    return words;
}

bool namesForbiddenWord(std::string_view sql) {
    bool found = false;
    scan(
        sql,
        [&](std::string_view word) {
            const std::string w = upper(word);
            // `found` is overwritten for each word, but the scan stops at the first match, so it
            // keeps true once set.
            found = w == "ATTACH" || w == "DETACH" || w == "VACUUM";
            return !found;
        },
        [](std::size_t) { return true; }, [](std::string_view) { return true; });
    return found;
}


std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The text of a string literal's inside, quotes undoubled.
std::string literal(std::string_view inside) {
    std::string text;
    text.reserve(inside.size());
    // Copies each character and skips the second of a doubled quote, turning it''s into it's.
    for (std::size_t i = 0; i < inside.size(); ++i) {
        text += inside[i];
        if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
    }
    return text;
}

// The first bare word is checked, after any leading comments or blanks.
bool startsCreate(std::string_view sql) {
    const auto words = leadingWords(sql, 1);
    return !words.empty() && words[0] == "CREATE";
}

}  // namespace

// Splits SQL into statements in one pass over each byte, whatever pieces
// it comes in: the scan's state is kept between pieces, so a long statement
// is never scanned again. A statement ends at a ";" outside quotes and
// comments, except that a CREATE TRIGGER statement ends only at a ";" right
// after END (as sqlite3_complete decides).
class Splitter {
public:
    // Appends the piece and resumes where the last call stopped. A quote, "*", "-", "/" or word
    // that reaches the end of the buffer waits with `position_` unmoved, because the next byte
    // decides it; the next call rescans from there.
    template <class OnStatement>
    void feed(std::string_view bytes, OnStatement&& onStatement) {
        pending_.append(bytes);
        const std::size_t n = pending_.size();
        while (position_ < n) {
            const char c = pending_[position_];
            if (quote_) {
                if (c != quote_) {
                    ++position_;
                    continue;
                }
                if (quote_ != ']') {
                    // A closing quote that is the last byte may be the first half of a doubled
                    // quote.
                    if (position_ + 1 >= n) break;  // a doubled quote or the end: the next piece says
                    if (pending_[position_ + 1] == quote_) {
                        position_ += 2;
                        continue;
                    }
                }
                quote_ = 0;
                ++position_;
            } else if (lineComment_) {
                if (c == '\n') lineComment_ = false;
                ++position_;
            } else if (blockComment_) {
                if (c == '*') {
                    if (position_ + 1 >= n) break;
                    if (pending_[position_ + 1] == '/') {
                        blockComment_ = false;
                        position_ += 2;
                        continue;
                    }
                }
                ++position_;
            } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
                quote_ = c == '[' ? ']' : c;
                lastWasEnd_ = false;
                ++position_;
            } else if (c == '-' || c == '/') {
                // A lone "-" or "/" at the end may start a comment once the next byte arrives.
                if (position_ + 1 >= n) break;
                const char next = pending_[position_ + 1];
                if (c == '-' && next == '-') {
                    lineComment_ = true;
                    position_ += 2;
                } else if (c == '/' && next == '*') {
                    blockComment_ = true;
                    position_ += 2;
                } else {
                    lastWasEnd_ = false;
                    ++position_;
                }
            } else if (isWordChar(c)) {
                std::size_t end = position_;
                while (end < n && isWordChar(pending_[end])) ++end;
                if (end >= n) break;  // the word may go on in the next piece
                word(std::string_view(pending_).substr(position_, end - position_));
                position_ = end;
            } else if (c == ';') {
                ++position_;
                // Inside CREATE TRIGGER, only a ";" right after END ends the statement. In "CREATE
                // TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b VALUES(1); END;" the first ";"
                // follows ")", so the statement goes on until the one after END. The emitted text
                // runs from `start_` through the ";".
                if (!trigger_ || lastWasEnd_) {
                    onStatement(trimmed(std::string_view(pending_).substr(start_, position_ - start_)));
                    start_ = position_;
                    words_ = 0;
                    trigger_ = lastWasEnd_ = false;
                }
            } else {
                // Blanks keep `lastWasEnd_`, so "END ;" still ends a trigger; any other character
                // clears it.
                if (!isSpace(c)) lastWasEnd_ = false;
                ++position_;
            }
        }
        // Let go of what was passed on once it is the larger part.
        if (start_ > 0 && start_ >= pending_.size() / 2) {
            // Offsets drop by the erased length so they still point at the same bytes. Erasing
            // only once the passed part is at least half the buffer keeps the total copying
            // proportional to the input.
            pending_.erase(0, start_);
            position_ -= start_;
            start_ = 0;
        }
    }

    // What follows the last complete statement.
    std::string rest() const { return pending_.substr(start_); }

private:
    void word(std::string_view text) {
        // Only the first 16 characters are upper-cased; that is enough to compare against the
        // keywords below.
        const std::string w = upper(text.substr(0, 16));
        if (words_ < 3) first_[words_] = w;
        ++words_;
        // The trigger rule is decided once, from the first two words (CREATE TRIGGER) or three
        // words (CREATE TEMP/TEMPORARY TRIGGER), and holds until the statement ends.
        if (words_ == 2) trigger_ = first_[0] == "CREATE" && first_[1] == "TRIGGER";
        if (words_ == 3 && first_[0] == "CREATE" && (first_[1] == "TEMP" || first_[1] == "TEMPORARY"))
            trigger_ = first_[2] == "TRIGGER";
        lastWasEnd_ = w == "END";
    }

    // Bytes from the start of the current statement onward, including the bytes not yet scanned.
    std::string pending_;
    // Offset in `pending_` where the current, unfinished statement begins.
    std::size_t start_ = 0;
    // Offset of the next byte to scan; it is never below `start_`.
    std::size_t position_ = 0;
    char quote_ = 0;  // the closing character of the quote the scan is in
    bool lineComment_ = false;
    bool blockComment_ = false;
    int words_ = 0;  // bare words of the current statement so far
    // The first three bare words of the current statement, upper-cased.
    std::string first_[3];
    // Whether the current statement is a CREATE TRIGGER, which changes where it may end.
    bool trigger_ = false;
    // Whether the last token other than blanks was the word END.
    bool lastWasEnd_ = false;
};

// A fresh `Splitter` fed once, so any statement still open at the end stays in `rest`.
std::vector<std::string> statements(std::string_view sql, std::string* rest) {
    std::vector<std::string> found;
    Splitter splitter;
    splitter.feed(sql, [&](std::string_view statement) { found.emplace_back(statement); });
    if (rest) *rest = splitter.rest();
    return found;
}

bool isSafeSchemaText(std::string_view sql) {
    std::string rest;
    auto parts = statements(sql, &rest);
    // Text with no final ";" leaves its last statement in the rest. For example, "CREATE TABLE
    // x(a)" gives no parts, so one ";" is added and the split is retried; anything still left over
    // after that means the text is not complete statements.
    if (!trimmed(rest).empty()) {
        std::string closed(sql);
        closed += ';';
        parts = statements(closed, &rest);
        if (!trimmed(rest).empty()) return false;
    }
    // More than one statement, as in "CREATE TABLE x(a); ATTACH …", is refused outright.
    if (parts.size() != 1) return false;
    const auto words = leadingWords(parts[0], 4);
    if (words.size() < 2 || words[0] != "CREATE") return false;
    static constexpr std::array<std::string_view, 7> kinds{"TABLE", "INDEX", "UNIQUE", "VIEW", "TRIGGER", "TEMP",
                                                          "VIRTUAL"};
    bool known = false;
    for (auto kind : kinds) known = known || words[1] == kind;
    // TEMP passes the list check but is refused here, so "CREATE TEMP …" is never safe schema
    // text. UNIQUE admits "CREATE UNIQUE INDEX".
    if (!known || words[1] == "TEMP") return false;
    // The forbidden words are checked as bare words anywhere in the statement, not just at its
    // start.
    return !namesForbiddenWord(parts[0]);
}

std::string safeFirstStatement(std::string_view sql) {
    std::string rest;
    auto parts = statements(sql, &rest);
    // With no ";" at all, the whole text is judged; `isSafeSchemaText` supplies the missing ";"
    // itself.
    if (parts.empty()) return isSafeSchemaText(sql) ? std::string(trimmed(sql)) : std::string();
    std::string first = parts[0];
    // The first statement is returned without its ";", as schema text is stored.
    if (!first.empty() && first.back() == ';') first.pop_back();
    return isSafeSchemaText(first) ? first : std::string();
}

// Only the first six bare words are read, since every rule below looks no further.
bool isAllowedRecoveryStatement(std::string_view statement) {
    const auto words = leadingWords(statement, 6);
    if (words.empty()) return false;
    const std::string& first = words[0];
    // "BEGIN", "COMMIT", "BEGIN TRANSACTION" and "COMMIT TRANSACTION" pass; any further word, such
    // as a mode after BEGIN, is refused.
    if (first == "BEGIN" || first == "COMMIT") return words.size() == 1 || (words.size() == 2 && words[1] == "TRANSACTION");
    if (first == "PRAGMA") {
        static constexpr std::array<std::string_view, 6> pragmas{"WRITABLE_SCHEMA", "USER_VERSION", "PAGE_SIZE",
                                                                "ENCODING", "AUTO_VACUUM", "APPLICATION_ID"};
        if (words.size() < 2) return false;
        for (auto pragma : pragmas)
            if (words[1] == pragma) return true;
        return false;
    }
    if (first == "CREATE") return isSafeSchemaText(statement);
    if (first == "INSERT") {
        // INSERT [OR IGNORE] INTO <table> ...
        std::size_t into = 1;
        if (words.size() > 2 && words[1] == "OR" && words[2] == "IGNORE") into = 3;
        // `into` is 1 for "INSERT INTO t" and 3 for "INSERT OR IGNORE INTO t". The table word at
        // `into + 1` must exist, so five words are needed in the OR IGNORE case.
        if (words.size() <= into + 1 || words[into] != "INTO") return false;
        const std::string& table = words[into + 1];
        // Inserts into any table other than the schema table pass without further checks.
        if (table != "SQLITE_SCHEMA" && table != "SQLITE_MASTER") return true;
        // A schema row: every schema text it carries must be safe.
        bool safe = true;
        // Every single-quoted literal of the row is undoubled and checked. One that begins with
        // CREATE must be safe schema text, and no literal may name ATTACH, DETACH or VACUUM as a
        // word. The scan stops at the first failure.
        scan(
            statement, [](std::string_view) { return true; }, [](std::size_t) { return true; },
            [&](std::string_view inside) {
                const std::string text = literal(inside);
                if (startsCreate(text) && !isSafeSchemaText(text)) safe = false;
                if (namesForbiddenWord(text)) safe = false;
                return safe;
            });
        return safe;
    }
    return false;
}

void StreamFilter::take(std::string_view statement, std::string& out) {
    statement = trimmed(statement);
    // Blank pieces and lone ";" characters are dropped without counting as refused.
    if (statement.empty() || statement == ";") return;
    if (isAllowedRecoveryStatement(statement)) {
        out += statement;
        out += '\n';
    } else {
        ++refused_;
    }
}

// Returns only the statements completed by this piece, each on its own line. A partial statement
// stays in the splitter for the next call.
std::string StreamFilter::feed(std::string_view bytes) {
    std::string out;
    splitter_->feed(bytes, [&](std::string_view statement) { take(statement, out); });
    return out;
}

std::string StreamFilter::finish() {
    // A remainder that is not blank is an unfinished statement, so it is counted as refused and
    // never written out.
    if (!trimmed(splitter_->rest()).empty()) ++refused_;
    // A fresh splitter drops the old remainder and scan state, so the filter can take another
    // stream; the refused count carries over.
    splitter_ = std::make_unique<Splitter>();
    return {};
}

StreamFilter::StreamFilter() : splitter_(std::make_unique<Splitter>()) {}
StreamFilter::~StreamFilter() = default;

}  // namespace snapwarden::RecoveryFilter
