/*
 * Provides the writers that the library export tests pass to performExport. testWriters returns an
 * ExportWriters whose PDF step checks cancellation, reports progress 0.35 and then 1.0, writes
 * tinyPDF output to the job's pdfURL and returns a page count and an optional Bates range. When it
 * is given a RecordedPDF, it appends a copy of each job under that record's mutex. Its sheet step
 * returns one "Messages" sheet holding an ID and a text cell per selected message.
 */
#pragma once

// Stand-in document writers for the library's export tests: a PDF step that
// writes a small valid one-page-per-message PDF and keeps what it was given,
// and one plain "Messages" sheet of the exported messages.

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exhibit-engine/library/LibraryExport.h"

namespace librarytest {

// The PDF step takes lock before each append, so jobs stays consistent if several PDF steps run at
// once.
struct RecordedPDF {
    std::mutex lock;
    std::vector<courtleaf::ExportPDFJob> jobs;
};

// A minimal PDF with `pages` empty pages and the given lines as text on page one.
inline std::string tinyPDF(int pages, const std::vector<std::string>& lines) {
    // Objects are numbered in push order from 1: catalog 1, page tree 2, font 3, then page i is
    // object 4+2i with its content stream at 5+2i. For two pages, Kids is "4 0 R 6 0 R " and the
    // streams are objects 5 and 7.
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < pages; ++i) {
        std::string content = "BT /F1 9 Tf 20 800 Td 11 TL ";
        if (i == 0)
            for (const auto& line : lines) {
                std::string escaped;
                for (char c : line) {
                    // Parentheses and backslashes get a backslash so the string literal stays
                    // balanced; any byte outside printable ASCII 32..126 is dropped.
                    if (c == '(' || c == ')' || c == '\\') escaped += '\\';
                    if (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127) escaped += c;
                }
                content += "(" + escaped + ") ' ";
            }
        content += "ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                          "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // Each object's starting byte offset is kept for the xref table that startxref points to.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // Entry 0 is the free head; every entry line is exactly 20 bytes: a 10-digit offset, a space,
    // "00000 n", a space and a newline.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline courtleaf::ExportWriters testWriters(std::shared_ptr<RecordedPDF> record = nullptr) {
    courtleaf::ExportWriters w;
    w.renderPDF = [record](const courtleaf::ExportPDFJob& job) {
        if (job.cancellation) job.cancellation->check();
        if (job.progress) job.progress(0.35);
        std::vector<std::string> lines;
        for (const auto& m : job.selection.messages) lines.push_back(m.id + " " + m.text);
        // There is one page per message, and never fewer than one, so an empty selection still
        // gives a valid one-page file.
        const int pages = std::max<int>(1, static_cast<int>(job.selection.messages.size()));
        std::ofstream(job.pdfURL, std::ios::binary) << tinyPDF(pages, lines);
        if (job.progress) job.progress(1.0);
        courtleaf::ExportPDFResult r;
        r.pageCount = pages;
        if (job.options.batesPrefix)
            r.batesRange = std::make_pair(*job.options.batesPrefix + "1", *job.options.batesPrefix + std::to_string(pages));
        // An attachment counts as missing when it has no hash in job.attachments, i.e. when it was
        // not copied; the same ID on two messages is inserted once.
        for (const auto& m : job.selection.messages)
            for (const auto& a : m.attachments)
                if (!job.attachments.hashes.count(a.id)) r.missingAttachmentIDs.insert(a.id);
        if (record) {
            std::lock_guard guard(record->lock);
            record->jobs.push_back(job);
        }
        return r;
    };
    w.sheets = [](const courtleaf::BundleRequest& request, const std::vector<courtleaf::ExportedAttachment>&,
                  const courtleaf::PDFRenderOutput&, const std::string&) {
        std::vector<std::vector<courtleaf::XLSXCell>> rows;
        for (const auto& m : request.selection.messages)
            rows.push_back({courtleaf::XLSXCell::text(m.id), courtleaf::XLSXCell::text(m.text)});
        return std::vector<courtleaf::XLSXSheet>{
            courtleaf::XLSXSheet("Messages", {{"ID", 20, false}, {"Text", 60, true}}, std::move(rows))};
    };
    return w;
}

}  // namespace librarytest
