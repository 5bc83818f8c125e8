#include "photo-engine/reading/RecoveryFilter.h"

#include <sqlite3.h>

#include <array>
#include <cctype>

namespace snapwarden::RecoveryFilter {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isWordChar(char c) {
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
            if (c == '\'' && !onString(sql.substr(i + 1, j - i - 1))) return;
            i = j + 1;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const auto end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) return;
            i = end + 2;
        } else if (c == ';') {
            if (!onSemicolon(i)) return;
            ++i;
        } else if (isWordChar(c)) {
            std::size_t j = i;
            while (j < n && isWordChar(sql[j])) ++j;
            if (!onWord(sql.substr(i, j - i))) return;
            i = j;
        } else {
            ++i;
        }
    }
}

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
            found = w == "ATTACH" || w == "DETACH" || w == "VACUUM";
            return !found;
        },
        [](std::size_t) { return true; }, [](std::string_view) { return true; });
    return found;
}

bool isComplete(std::string_view text) {
    const std::string copy(text);
    return sqlite3_complete(copy.c_str()) != 0;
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
    for (std::size_t i = 0; i < inside.size(); ++i) {
        text += inside[i];
        if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
    }
    return text;
}

bool startsCreate(std::string_view sql) {
    const auto words = leadingWords(sql, 1);
    return !words.empty() && words[0] == "CREATE";
}

}  // namespace

std::vector<std::string> statements(std::string_view sql, std::string* rest) {
    std::vector<std::string> found;
    std::size_t start = 0;
    scan(
        sql, [](std::string_view) { return true; },
        [&](std::size_t at) {
            const std::string_view candidate = sql.substr(start, at + 1 - start);
            if (isComplete(candidate)) {
                const std::string_view statement = trimmed(candidate);
                if (statement != ";") found.emplace_back(statement);
                start = at + 1;
            }
            return true;
        },
        [](std::string_view) { return true; });
    if (rest) *rest = std::string(sql.substr(start));
    return found;
}

bool isSafeSchemaText(std::string_view sql) {
    std::string rest;
    auto parts = statements(sql, &rest);
    if (!trimmed(rest).empty()) {
        std::string closed(sql);
        closed += ';';
        parts = statements(closed, &rest);
        if (!trimmed(rest).empty()) return false;
    }
    if (parts.size() != 1) return false;
    const auto words = leadingWords(parts[0], 4);
    if (words.size() < 2 || words[0] != "CREATE") return false;
    static constexpr std::array<std::string_view, 7> kinds{"TABLE", "INDEX", "UNIQUE", "VIEW", "TRIGGER", "TEMP",
                                                          "VIRTUAL"};
    bool known = false;
    for (auto kind : kinds) known = known || words[1] == kind;
    if (!known || words[1] == "TEMP") return false;
    return !namesForbiddenWord(parts[0]);
}

std::string safeFirstStatement(std::string_view sql) {
    std::string rest;
    auto parts = statements(sql, &rest);
    if (parts.empty()) return isSafeSchemaText(sql) ? std::string(trimmed(sql)) : std::string();
    std::string first = parts[0];
    if (!first.empty() && first.back() == ';') first.pop_back();
    return isSafeSchemaText(first) ? first : std::string();
}

bool isAllowedRecoveryStatement(std::string_view statement) {
    const auto words = leadingWords(statement, 6);
    if (words.empty()) return false;
    const std::string& first = words[0];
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
        if (words.size() <= into + 1 || words[into] != "INTO") return false;
        const std::string& table = words[into + 1];
        if (table != "SQLITE_SCHEMA" && table != "SQLITE_MASTER") return true;
        // A schema row: every schema text it carries must be safe.
        bool safe = true;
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

std::string StreamFilter::feed(std::string_view bytes) {
    pending_.append(bytes);
    // Statements end only at a ";": nothing to do before one came.
    if (pending_.find(';', scanned_) == std::string::npos) {
        scanned_ = pending_.size();
        return {};
    }
    std::string rest;
    std::string out;
    for (const auto& statement : statements(pending_, &rest)) {
        if (isAllowedRecoveryStatement(statement)) {
            out += statement;
            out += '\n';
        } else {
            ++refused_;
        }
    }
    pending_ = std::move(rest);
    scanned_ = 0;
    return out;
}

std::string StreamFilter::finish() {
    if (!trimmed(pending_).empty()) ++refused_;
    pending_.clear();
    scanned_ = 0;
    return {};
}

}  // namespace snapwarden::RecoveryFilter
