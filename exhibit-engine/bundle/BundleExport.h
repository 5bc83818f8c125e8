#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exhibit-engine/bundle/BundleRequest.h"
#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/XLSXWriter.h"

// One export order written as a new exhibit folder: the attachment copies,
// the PDF (drawn by the caller's render closure), the workbook, the text
// rendering and "SHA256SUMS.txt". A failed or cancelled export leaves no
// folder behind.
namespace courtleaf {

// What the render closure is given.
struct PDFRenderContext {
    std::filesystem::path folderURL;
    std::filesystem::path pdfURL;  // where the PDF must be written
    std::vector<ExportedAttachment> attachments;
    std::map<std::string, std::string> attachmentHashes;            // copied ones only
    std::map<std::string, std::filesystem::path> attachmentFiles;   // copied ones only
    std::map<std::string, std::string> attachmentNames;             // every record

    RenderAttachments renderAttachments() const;
};

// What the render closure returns; the export only passes it on.
struct PDFRenderOutput {
    std::map<std::string, int> messagePages;
    std::map<std::string, std::string> messageBates;
    int pageCount = 0;
    std::set<std::string> missingAttachmentIDs;

    friend bool operator==(const PDFRenderOutput&, const PDFRenderOutput&) = default;
};

struct BundleResult {
    struct FileHash {
        std::string relativePath;  // components joined by "/", NFC
        std::string sha256;
        friend bool operator==(const FileHash&, const FileHash&) = default;
    };

    std::filesystem::path folderURL, pdfURL, xlsxURL, checksumsURL;
    std::vector<ExportedAttachment> attachments;
    std::vector<FileHash> fileHashes;  // the lines of SHA256SUMS.txt, in order
    PDFRenderOutput pdfOutput;
};

namespace BundleExporter {

// Writes the PDF at context.pdfURL; may throw. Its progress stays within 0.15 to 0.88.
using RenderClosure = std::function<PDFRenderOutput(const PDFRenderContext&)>;
// The workbook's sheets for an export, given its attachment records, the PDF's
// output and the PDF's file name.
using SheetsBuilder = std::function<std::vector<XLSXSheet>(const BundleRequest&, const std::vector<ExportedAttachment>&,
                                                           const PDFRenderOutput&, const std::string& pdfFileName)>;

// Throws Cancelled, ExportError, std::filesystem::filesystem_error,
// std::system_error, SafeFileError, or whatever the closures throw.
BundleResult exportBundle(const BundleRequest& request, const RenderClosure& render, const SheetsBuilder& sheets);
// The export with the exhibit workbook's four sheets (Summary, Messages, Calls, Attachments).
BundleResult exportBundle(const BundleRequest& request, const RenderClosure& render);

// "Label: Title" of the workbook (the title scrubbed of the redaction words).
std::optional<std::string> workbookTitle(const BundleRequest& request);

// Writes the bytes to a temporary file in the same folder and renames it into
// place, with the mode a new file gets under the umask. Throws std::system_error.
void writeAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace BundleExporter
}  // namespace courtleaf
