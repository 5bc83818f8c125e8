/*
 * Builds an exhibit bundle folder holding attachment copies, a PDF, an Excel workbook, an optional
 * text appendix and a checksum list. exportBundle runs these steps in that order inside one try,
 * reporting progress and checking for cancellation between them, and deletes the whole folder if
 * any step throws. The caller supplies closures that produce the PDF and the workbook sheets. The
 * checksum list, written last by writeAtomically, holds the hashes of those files and of the
 * copies made by copyAttachments.
 */
#include "exhibit-engine/bundle/BundleExport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "exhibit-engine/bundle/AttachmentCopy.h"
#include "exhibit-engine/bundle/ExhibitWorkbook.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/ExportNames.h"
#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/TextAppendix.h"
#include "platform/TextUnicode.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace courtleaf {

// Sizes are given only for attachments that were copied into the bundle and have a size; hashes,
// files and names are passed on as they are.
RenderAttachments PDFRenderContext::renderAttachments() const {
    RenderAttachments r;
    r.hashes = attachmentHashes;
    r.files = attachmentFiles;
    r.displayNames = attachmentNames;
    for (const auto& a : attachments)
        if (a.relativePath && a.byteCount) r.sizes[a.attachmentID] = *a.byteCount;
    return r;
}

namespace BundleExporter {

namespace {

std::string pathText(const fs::path& p) { return platform::text::repairUTF8(p.native()); }

// The process's umask, read without changing it (umask() would, for every thread).
mode_t currentUmask() {
    // Taken from the "Umask:" line of /proc/self/status as an octal number; 022 is assumed when
    // that line is not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// The scalars of a UTF-8 text compared one by one: UTF-8 byte order is
// scalar order.
bool byScalars(const BundleResult::FileHash& a, const BundleResult::FileHash& b) { return a.relativePath < b.relativePath; }

}  // namespace

void writeAtomically(const fs::path& file, std::string_view bytes) {
    // The temporary file sits beside the target, hidden by a leading dot, so the final rename
    // stays within one folder and replaces the target in one step: readers see the old file or the
    // new one, never part of it.
    std::string pattern = file.parent_path().native() + "/." + file.filename().native() + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), pathText(file));
    // fail closes and removes the temporary file and then throws, so the write loop never goes on
    // after an error.
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), pathText(file));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600; it is widened to what an ordinary create would
    // give under the umask, for example 0644 with umask 022.
    if (::fchmod(fd, 0666 & ~currentUmask()) != 0) fail(errno);
    // A failed close can mean the data did not all reach the file, so the file is not renamed into
    // place.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), pathText(file));
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), pathText(file));
    }
}

std::optional<std::string> workbookTitle(const BundleRequest& request) {
    // Example: label " Exhibit 3 " and title "Family chat" give "Exhibit 3: Family chat"; with
    // neither, the workbook gets no title.
    std::vector<std::string> parts;
    if (request.options.exhibitLabel) {
        const std::string label = platform::text::trimHorizontalSpace(*request.options.exhibitLabel);
        if (!label.empty()) parts.push_back(label);
    }
    const auto& terms = request.info.terms;
    const std::string& title = request.selection.conversation.title;
    // The conversation title is redacted by the terms before it can reach the workbook.
    const std::string scrubbed = terms.isEmpty() ? title : terms.redact(title);
    if (!scrubbed.empty()) parts.push_back(scrubbed);
    if (parts.empty()) return std::nullopt;
    return platform::text::joined(parts, ": ");
}

BundleResult exportBundle(const BundleRequest& request, const RenderClosure& render, const SheetsBuilder& sheets) {
    std::optional<std::string> label;
    if (request.options.exhibitLabel) label = platform::text::trimHorizontalSpace(*request.options.exhibitLabel);
    const std::string base = baseName(label, request.selection.conversation.title, request.selection.messages,
                                      request.options.timeZone, request.exportDate, request.info.terms);
    request.checkCancellation();
    // The destination is created first; makeFolder runs before the try, so a failure there deletes
    // nothing.
    fs::create_directories(request.destination);
    const fs::path folder = makeFolder(request.destination, base);
    // base names the files as they are written; name is its NFC form, and that form is what the
    // result URLs and the checksum list use.
    const std::string name = platform::text::nfc(base);

    try {
        BundleResult result;
        result.folderURL = folder;
        request.report(0.02, "Copying attachments");
        result.attachments = copyAttachments(request, folder);

        PDFRenderContext context;
        context.folderURL = folder;
        // The renderer gets every attachment record, but only records with both a hash and a copy
        // get entries in attachmentHashes and attachmentFiles.
        context.attachments = result.attachments;
        for (const auto& a : result.attachments) {
            context.attachmentNames[a.attachmentID] = a.displayName;
            if (a.sha256 && a.relativePath) {
                context.attachmentHashes[a.attachmentID] = *a.sha256;
                context.attachmentFiles[a.attachmentID] = folder / *a.relativePath;
            }
        }

        request.checkCancellation();
        request.report(0.15, "Creating the PDF");
        const std::string pdfName = base + ".pdf";
        context.pdfURL = folder / pdfName;
        result.pdfOutput = render(context);
        struct stat st {};
        // A returned result is not taken as proof that the PDF exists; lstat checks that something
        // is at pdfURL before the export goes on.
        if (::lstat(context.pdfURL.c_str(), &st) != 0) throw ExportError::fileNotWritten(pathText(context.pdfURL));
        precomposeName(context.pdfURL);
        result.pdfURL = folder / (name + ".pdf");

        request.checkCancellation();
        request.report(0.88, "Creating the Excel workbook");
        XLSXWriter writer;
        writer.timeZone = request.options.timeZone.identifier();
        writer.modified = request.exportDate;
        writer.title = workbookTitle(request);
        writer.creator = "Courtleaf " + request.info.version.version + " (" + request.info.version.build + ")";
        writer.cancellation = request.cancellation;
        const fs::path workbook = folder / (base + ".xlsx");
        // The sheets builder receives the attachment records, the PDF output and the PDF's NFC
        // file name.
        writer.write(sheets(request, result.attachments, result.pdfOutput, name + ".pdf"), workbook);
        precomposeName(workbook);
        result.xlsxURL = folder / (name + ".xlsx");

        request.checkCancellation();
        // The main files are listed under their NFC names, which are also the names their hashes
        // are recorded under.
        std::vector<std::string> mainFiles{name + ".pdf", name + ".xlsx"};
        if (request.info.scope.textAppendix) {
            const auto redactions = ExportRedaction::byMessage(request.redactions);
            const std::string text =
                TextAppendix::write(request.selection, request.options, redactions, result.pdfOutput.messagePages,
                                    result.pdfOutput.messageBates, request.info, request.exportDate);
            writeAtomically(folder / std::string(textAppendixFileName), text);
            mainFiles.emplace_back(textAppendixFileName);
        }

        request.report(0.97, "Computing checksums");
        for (const auto& a : result.attachments)
            if (a.relativePath && a.sha256) result.fileHashes.push_back({*a.relativePath, *a.sha256});
        // Attachment hashes are reused from the copy step; the main files are read again from disk
        // to be hashed.
        for (const auto& file : mainFiles) result.fileHashes.push_back({file, ExportHasher::sha256File(folder / file)});
        // Sorting by path bytes follows code point order for UTF-8, so the order does not depend
        // on the locale; the stable sort keeps equal paths in the order they were added.
        std::stable_sort(result.fileHashes.begin(), result.fileHashes.end(), byScalars);
        std::string list;
        // Each line is the hex hash, two spaces and the path, the layout that sha256sum -c reads;
        // the checksum file itself is not listed.
        for (const auto& line : result.fileHashes) list += line.sha256 + "  " + line.relativePath + "\n";
        result.checksumsURL = folder / std::string(checksumsFileName);
        writeAtomically(result.checksumsURL, list);

        request.report(1.0, "Export finished");
        return result;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
}

// Same export with the default sheets from ExhibitWorkbook.
BundleResult exportBundle(const BundleRequest& request, const RenderClosure& render) {
    return exportBundle(request, render, ExhibitWorkbook::sheetsBuilder());
}

}  // namespace BundleExporter
}  // namespace courtleaf
