#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exhibit-engine/bundle/BundleExport.h"
#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/bundle/ExportScope.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "platform/Date.h"

// What a caller asks of one exhibit export, what the library hands the run
// besides the request, what comes back, and the run itself: which messages,
// redactions, calls and group events the exhibit holds, handed to the bundle
// exporter together with the PDF step.
namespace courtleaf {

struct ExportRequest {
    std::string conversationID;
    std::optional<DateRange> dateRange;  // both ends included
    std::set<std::string> pickedMessageIDs;
    int context = 0;
    bool includeCalls = false;
    std::vector<Redaction> redactions;
    ExhibitOptions options;
    ExhibitPageSize paperSize = ExhibitPageSize::usLetter;
    std::filesystem::path destinationFolder;
    std::optional<std::vector<std::string>> sourceIDs;
    std::vector<std::string> redactionTerms;
    bool includeTextAppendix = false;  // not taken by the initializer

    ExportRequest() = default;
    ExportRequest(std::string conversationID, std::optional<DateRange> dateRange, std::set<std::string> pickedMessageIDs,
                  int context, bool includeCalls, std::vector<Redaction> redactions, ExhibitOptions options,
                  ExhibitPageSize paperSize, std::filesystem::path destinationFolder,
                  std::optional<std::vector<std::string>> sourceIDs, std::vector<std::string> redactionTerms);

    // The picked IDs and the redactions re-keyed to the IDs of the merged
    // messages: a message's own ID always names it, an evidence ID names the
    // last message that carries it, a merged-copy ID the first one; unknown
    // IDs stay as they are. Redactions of one message are folded into one,
    // placed where the first of them stood.
    ExportRequest resolvingMessageIDs(const std::vector<Message>& messages) const;
};

using ExportMaterialize = std::function<std::optional<std::filesystem::path>(const Attachment&)>;
using ExportProgress = std::function<void(double, const std::string&)>;

struct ExportEnvironment {
    std::vector<std::string> redactionTerms;
    std::shared_ptr<ExportCancellation> cancellation;
    ExportMaterialize materialize;
    std::vector<SourceFingerprint> sourceFingerprints;
    CourtleafVersion version;
    std::vector<std::string> sourceNotes;  // set by the export road after construction

    ExportEnvironment(std::vector<std::string> redactionTerms, std::shared_ptr<ExportCancellation> cancellation,
                      ExportMaterialize materialize, std::vector<SourceFingerprint> sourceFingerprints,
                      CourtleafVersion version);
};

struct ExportSummary {
    std::filesystem::path folderURL;
    std::filesystem::path pdfURL;
    std::filesystem::path workbookURL;
    int pageCount = 0;
    int messageCount = 0;
    int attachmentCount = 0;
    int missingAttachmentCount = 0;
    std::optional<std::string> batesRange;  // "<first> to <last>"

    friend bool operator==(const ExportSummary&, const ExportSummary&) = default;
};

// What the PDF step hands the exhibit renderer, and what it needs back.
struct ExportPDFJob {
    ExportSelection selection;
    std::vector<SourceInfo> sources;
    ExhibitOptions options;
    std::vector<Redaction> redactions;
    RenderAttachments attachments;
    std::filesystem::path pdfURL;
    ExhibitPageSize pageSize = ExhibitPageSize::usLetter;
    platform::Date exportDate;
    std::vector<std::string> filterNotes;
    std::vector<std::string> sourceNotes;  // unscrubbed: the renderer scrubs them itself
    std::map<std::string, int> omittedBefore;
    ExportScope scope;
    RedactionTerms terms;
    CourtleafVersion version;
    std::vector<SourceFingerprint> fingerprints;
    std::shared_ptr<ExportCancellation> cancellation;
    std::function<void(double)> progress;  // the renderer's own fraction, 0 to 1
};

struct ExportPDFResult {
    int pageCount = 0;
    std::optional<std::pair<std::string, std::string>> batesRange;  // first and last label
    std::map<std::string, int> messagePages;
    std::map<std::string, std::string> messageBates;
    std::set<std::string> missingAttachmentIDs;
};

// The two document writers an export drives besides the bundle exporter:
// the exhibit PDF renderer and the workbook's sheets.
struct ExportWriters {
    std::function<ExportPDFResult(const ExportPDFJob&)> renderPDF;
    BundleExporter::SheetsBuilder sheets;

    // The writers of this build: the exhibit PDF renderer and the exhibit
    // workbook's sheets. A writer left empty fails the export with the
    // export error.
    static ExportWriters standard();
};

namespace LibraryExport {

// The export run. Synchronous, on the caller's thread; uses no library state.
// Throws LibraryError::nothingToExport, Cancelled, or the export error that
// LibraryError::exportFailure makes of a failure of the bundle or the PDF.
ExportSummary performExport(const ExportRequest& request, const Conversation& conversation,
                            const MergedMessages& merged, const std::vector<Call>& calls,
                            const std::vector<SourceInfo>& sources, platform::Date exportDate,
                            const ExportEnvironment& environment, const ExportProgress& progress,
                            const ExportWriters& writers = ExportWriters::standard());

}  // namespace LibraryExport

}  // namespace courtleaf
