#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The SQL that a damaged library's schema can put into the salvage. A
// library is outside input: a schema entry's text may hold more than one
// statement ("CREATE TABLE x(a); ATTACH '/elsewhere' AS p; ..."), and the
// rebuild would run all of them. Schema text reaches a connection only as
// one single statement that neither attaches, detaches nor vacuums, and the
// rebuild's output reaches the writing shell only as the kinds of statements
// a rebuild writes.
namespace snapwarden::RecoveryFilter {

// Splits SQL text into its complete statements (each with its final ";",
// leading blanks removed), in order. What follows the last complete
// statement is left in `rest` (may be null).
std::vector<std::string> statements(std::string_view sql, std::string* rest = nullptr);

// Whether schema text is exactly one complete statement (a missing final
// ";" is fine) that creates a table, index, view or trigger and names none
// of ATTACH, DETACH or VACUUM outside quotes.
bool isSafeSchemaText(std::string_view sql);

// The first statement of schema text when it is safe on its own; empty when
// not even that is.
std::string safeFirstStatement(std::string_view sql);

// Whether one statement of a rebuild's output may reach the writing shell:
// BEGIN, COMMIT, the PRAGMAs a rebuild sets, CREATE statements that are safe
// schema text, row inserts, and inserts into the schema table whose schema
// texts are safe.
bool isAllowedRecoveryStatement(std::string_view statement);

// The rebuild's output as it streams from one shell to the other: what is
// fed comes out as the allowed complete statements, each on its own line.
class Splitter;

class StreamFilter {
public:
    StreamFilter();
    ~StreamFilter();
    StreamFilter(const StreamFilter&) = delete;
    StreamFilter& operator=(const StreamFilter&) = delete;

    std::string feed(std::string_view bytes);
    // The end of the stream: an unfinished last statement is dropped.
    std::string finish();
    std::int64_t refused() const { return refused_; }

private:
    void take(std::string_view statement, std::string& out);

    std::unique_ptr<Splitter> splitter_;  // the scan, kept between pieces
    std::int64_t refused_ = 0;
};

}  // namespace snapwarden::RecoveryFilter
