/*
 * Runs PDF command-line readers (pdfinfo, pdftotext, qpdf) as child processes found on the search
 * path and turns their standard output into values tests can compare: a key/value map, page texts
 * and an outline tree. Every helper goes through runClient and reads only `out`; exit status and
 * stderr are not looked at, so a failed run shows up as empty or partial results. folded
 * normalises extracted text for substring checks.
 */
#pragma once

// The clients people read exhibit PDFs with, run from document tests.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace documenttest {

// Bare program names are resolved through the search path; the 180-second timeout bounds a hung
// reader.
inline platform::RunResult runClient(std::vector<std::string> argv) {
    platform::RunOptions options;
    options.argv = std::move(argv);
    options.searchPath = true;
    options.captureStderr = true;
    options.timeout = std::chrono::seconds(180);
    return platform::runProgram(options);
}

// pdfinfo's "Key: value" lines.
inline std::map<std::string, std::string> pdfInfo(const std::filesystem::path& pdf) {
    std::map<std::string, std::string> out;
    // -isodates makes pdfinfo print dates in ISO form.
    const std::string text = runClient({"pdfinfo", "-isodates", pdf.string()}).out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out[line.substr(0, colon)] = line.substr(v);
        }
        at = end + 1;
    }
    return out;
}

// The text of one page (1-based), raw as pdftotext gives it.
inline std::string pageText(const std::filesystem::path& pdf, int page) {
    // -f and -l select the same single page, and "-" sends the text to standard output.
    return runClient({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"}).out;
}

// All pages at once: pdftotext separates pages with form feeds.
inline std::vector<std::string> pageTexts(const std::filesystem::path& pdf) {
    // Only text followed by a form feed becomes a page, so anything after the last feed is
    // dropped: "a\fb\f" gives {"a", "b"}.
    const std::string all = runClient({"pdftotext", pdf.string(), "-"}).out;
    std::vector<std::string> pages;
    std::size_t at = 0;
    for (;;) {
        const std::size_t ff = all.find('\f', at);
        if (ff == std::string::npos) break;
        pages.push_back(all.substr(at, ff - at));
        at = ff + 1;
    }
    return pages;
}

// Line breaks and runs of spaces folded to one space.
inline std::string folded(const std::string& text) {
    std::string out;
    for (char c : text) {
        const char d = (c == '\n' || c == '\f') ? ' ' : c;
        if (d == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(d);
    }
    return out;
}

// The defaulted == compares title, page and kids recursively, so whole outline trees can be
// checked with one EXPECT_EQ.
struct OutlineEntry {
    std::string title;
    int page = 0;
    std::vector<OutlineEntry> kids;
    friend bool operator==(const OutlineEntry&, const OutlineEntry&) = default;
};

// Recursive; a missing title gives an empty string and a missing destpageposfrom1 (qpdf's 1-based
// target page) gives 0.
inline std::vector<OutlineEntry> outlineEntries(const nlohmann::json& list) {
    std::vector<OutlineEntry> out;
    for (const auto& e : list) {
        OutlineEntry entry{e.value("title", std::string()), e.value("destpageposfrom1", 0), {}};
        if (e.contains("kids")) entry.kids = outlineEntries(e["kids"]);
        out.push_back(std::move(entry));
    }
    return out;
}

// The outline as qpdf --json reads it.
inline std::vector<OutlineEntry> outline(const std::filesystem::path& pdf) {
    // --json-key=outlines limits qpdf's JSON to the outline section.
    const auto r = runClient({"qpdf", "--json", "--json-key=outlines", pdf.string()});
    // With exceptions off, malformed JSON yields a discarded value, and the function then returns
    // an empty outline instead of throwing.
    const auto json = nlohmann::json::parse(r.out, nullptr, false);
    if (json.is_discarded() || !json.contains("outlines")) return {};
    return outlineEntries(json["outlines"]);
}

}  // namespace documenttest
