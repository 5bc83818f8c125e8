#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/bundle/ExportScope.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/bundle/MessageFilter.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "platform/Date.h"

// The exhibit PDF of one export selection: an optional cover, the
// conversation, the calls and the verification page, with page numbers and
// Bates labels on every page, an outline and the document information; and
// where every message landed.
namespace courtleaf {

class DocumentBuilder;
struct Row;

// The Bates labels of the first and the last page.
struct BatesRange {
    std::string first;
    std::string last;

    friend bool operator==(const BatesRange&, const BatesRange&) = default;
    auto fields() const { return std::tie(first, last); }
};

// {"first": ..., "last": ...}, in that order.
nlohmann::json toJSON(const BatesRange& value);
// Throws nlohmann::json::exception when a key is missing or of the wrong type.
BatesRange batesRangeFromJSON(const nlohmann::json& json);

struct RenderResult {
    int pageCount = 0;
    std::optional<BatesRange> batesRange;          // absent without a Bates prefix
    std::map<std::string, int> messagePages;       // message or group-event id to its 1-based first page
    std::map<std::string, std::string> messageBates;  // id to the Bates label of that page
    std::set<std::string> missingAttachmentIDs;
    int embeddedImageCount = 0;

    friend bool operator==(const RenderResult&, const RenderResult&) = default;
    auto fields() const {
        return std::tie(pageCount, batesRange, messagePages, messageBates, missingAttachmentIDs, embeddedImageCount);
    }
};

// The PDF file could not be opened for writing. The message library shows it
// as "The PDF could not be created."
class ExhibitRenderError : public std::exception {
public:
    enum class Kind { cannotCreatePDFContext };

    static ExhibitRenderError cannotCreatePDFContext(std::filesystem::path url) {
        return ExhibitRenderError(Kind::cannotCreatePDFContext, std::move(url));
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    const char* what() const noexcept override { return "cannotCreatePDFContext"; }

    friend bool operator==(const ExhibitRenderError& a, const ExhibitRenderError& b) {
        return a.kind_ == b.kind_ && a.url_ == b.url_;
    }

private:
    ExhibitRenderError(Kind kind, std::filesystem::path url) : kind_(kind), url_(std::move(url)) {}
    Kind kind_;
    std::filesystem::path url_;
};

// What one render measured (for benchmarks and tests).
struct RenderStatistics {
    double countingSeconds = 0;
    double verificationSeconds = 0;
    double drawingSeconds = 0;
    double finishingSeconds = 0;  // outline, close and cross-reference repair
    // Of drawingSeconds: the caller's thread drawing pages into the PDF, and
    // waiting for pages laid out by the workers.
    double pageEmissionSeconds = 0;
    double pageEmissionCPUSeconds = 0;  // the caller's thread's own processor time in it
    double drawingWaitSeconds = 0;
    std::int64_t recordedLines = 0;
    std::int64_t replayedLines = 0;
    int bodyPages = 0;
    int verificationPages = 0;     // pages the verification section needs
    int verificationPadding = 0;   // blank pages added after it
    std::vector<int> verificationTrials;  // pages counted in each trial
};

// A plain value: one call of render() writes only the PDF file it is given.
// Progress is reported and cancellation polled on the caller's thread; the
// work runs there, on a pool of workers and, in the drawing pass, on one
// thread of the call's own that builds the pages while this one draws.
struct ExhibitPDFRenderer {
    using Progress = std::function<void(double)>;

    ExhibitPageSize pageSize = ExhibitPageSize::a4;
    platform::Date exportDate;
    std::vector<std::string> filterNotes;
    std::vector<std::string> sourceNotes;
    std::map<std::string, int> omittedBefore;
    ExportScope scope;
    RedactionTerms redactionTerms;
    CourtleafVersion version;
    std::vector<SourceFingerprint> sourceFingerprints;
    // Polled when a page reaches the drawing pass, before each batch and
    // before each page; absent: no checks of the renderer's own.
    std::shared_ptr<ExportCancellation> cancellation;

    // Test seams: a hook that sees the builder before the counting pass (a
    // fixed line breaker, a fake image probe), one that may change the
    // verification rows laid out for a page total, and where to leave the
    // render's measurements.
    std::function<void(DocumentBuilder&)> configureBuilder;
    std::function<void(std::vector<Row>&, int pageTotal)> adjustVerificationRows;
    std::shared_ptr<RenderStatistics> statistics;

    static constexpr std::string_view trailingGapKey = "#end";
    static constexpr int batchSize = 12;
    static constexpr int verificationTrialLimit = 4;

    // Writes the PDF at `url`. Throws ExhibitRenderError before any page when
    // the file cannot be opened, Cancelled, std::system_error when the file
    // cannot be written or repaired, or what the document builder throws. A
    // failed or cancelled render leaves its partial file (never a finished
    // PDF) for the caller to remove.
    RenderResult render(const ExportSelection& selection, const std::vector<SourceInfo>& sources,
                        const ExhibitOptions& options, const std::vector<Redaction>& redactions,
                        const RenderAttachments& attachments, const std::filesystem::path& url,
                        const Progress& progress = {}) const;
    // The same with only the attachment hashes (files from the messages themselves).
    RenderResult render(const ExportSelection& selection, const std::vector<SourceInfo>& sources,
                        const ExhibitOptions& options, const std::vector<Redaction>& redactions,
                        const std::map<std::string, std::string>& attachmentHashes,
                        const std::filesystem::path& url, const Progress& progress = {}) const;

    // The messages left out before each shown message of an excerpt, by the
    // shown message's id, and after the last under "#end".
    static std::map<std::string, int> omittedBeforeOf(const std::vector<Excerpt::Segment>& segments);
};

}  // namespace courtleaf
