#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exhibit-engine/bundle/BundleExport.h"
#include "exhibit-engine/bundle/BundleRequest.h"
#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/XLSXWriter.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/RedactionMatcher.h"

// The exhibit workbook's four sheets: Summary, Messages (with the
// conversation's group events between the messages), Calls and Attachments.
// Every name, text and file name in a cell is free of the export's redaction
// words; the Messages rows are made one at a time while the writer streams.
namespace courtleaf::ExhibitWorkbook {

inline constexpr const char* missingFileText = "Missing (file not available in the source)";
inline constexpr const char* notIncludedText = "A message not included in this export";
inline constexpr const char* undecodableText = "[Message text could not be decoded from the source database]";
inline constexpr std::size_t replyGraphemes = 120;

const std::vector<XLSXColumn>& summaryColumns();
const std::vector<XLSXColumn>& messageColumns();
const std::vector<XLSXColumn>& callColumns();
const std::vector<XLSXColumn>& attachmentColumns();

// One row of the Messages sheet: a message or a group event, by its index in
// the selection's messages or the conversation's events.
struct RowSource {
    enum class Kind { message, event };
    Kind kind = Kind::message;
    std::size_t index = 0;

    static RowSource message(std::size_t i) { return {Kind::message, i}; }
    static RowSource event(std::size_t i) { return {Kind::event, i}; }
    friend bool operator==(const RowSource&, const RowSource&) = default;
};

// Messages in their order, each preceded by the events dated strictly before
// it; the remaining events after the last message.
std::vector<RowSource> rowList(const std::vector<Message>& messages, const std::vector<ConversationEvent>& events);

// "yyyy-MM-dd HH:mm:ss zzz" in en_US_POSIX and the zone, floored to the second.
WholeSecondDateFormatter timestampFormatter(const ZoneRef& timeZone);
// "Europe/Berlin (UTC+02:00)": the zone's offset at the instant.
std::string zoneOffsetText(const ZoneRef& timeZone, platform::Date at);
// "iMessage", "SMS", "RCS", "Unknown", "WhatsApp".
std::string serviceName(Service service);
// "iPhone backup", "Mac Messages", "WhatsApp export file", ...
std::string sourceKindName(SourceKind kind);

// Everything one Messages row needs, captured by value once per export so
// that a row costs a few map lookups. Read only: rows may be asked for in any
// order, any number of times, from any one thread at a time.
struct MessageRows {
    std::vector<RowSource> rows;
    std::vector<Message> messages;
    std::vector<ConversationEvent> events;
    ZoneRef timeZone;
    std::string zoneIdentifier;
    RedactionTerms terms;
    std::optional<std::string> ownerHandle;
    PDFRenderOutput pdf;
    std::map<std::string, Redaction> redactions;         // resolved, by message ID
    std::map<std::string, std::string> attachmentNames;  // by attachment ID
    std::map<std::string, std::size_t> guidIndex;        // first message with each GUID
    WholeSecondDateFormatter timestamp;
    std::map<std::string, std::vector<SourceKind>> sourceKinds;
    std::optional<std::set<std::string>> pickedIDs;  // set for an excerpt

    std::size_t count() const { return rows.size(); }
    // 20 cells for a message, 19 for a group event. `row` must be below count().
    std::vector<XLSXCell> messageRow(std::size_t row) const;
};

using SummaryPair = std::pair<std::string, std::string>;

// The Summary sheet's (label, value) pairs, optional rows left out. Texts are
// scrubbed by `info.terms` where they may name a person or a place.
std::vector<SummaryPair> summaryRows(const ExportSelection& selection, const ExhibitOptions& options,
                                     const std::map<std::string, Redaction>& redactions,
                                     const std::vector<ExportedAttachment>& attachments, int pageCount,
                                     const std::set<std::string>& missingAttachmentIDs, const ExportDocumentInfo& info,
                                     platform::Date exportDate, const std::optional<std::string>& pdfFileName);

// Everything the Messages provider captures, prepared from the export's inputs.
std::shared_ptr<const MessageRows> prepareMessageRows(const ExportSelection& selection, const ExhibitOptions& options,
                                                      const std::map<std::string, Redaction>& resolved,
                                                      const std::map<std::string, std::vector<SourceKind>>& sourceKinds,
                                                      const PDFRenderOutput& pdf, const ExportDocumentInfo& info);

// The four sheets, in the order Summary, Messages, Calls, Attachments.
std::vector<XLSXSheet> sheets(const ExportSelection& selection, const ExhibitOptions& options,
                              const std::vector<Redaction>& redactions,
                              const std::map<std::string, std::vector<SourceKind>>& sourceKinds,
                              const std::vector<ExportedAttachment>& attachments, const PDFRenderOutput& pdf,
                              const ExportDocumentInfo& info, platform::Date exportDate,
                              const std::optional<std::string>& pdfFileName);

// The sheets of a bundle export, in the form the bundle run asks for them.
BundleExporter::SheetsBuilder sheetsBuilder();

}  // namespace courtleaf::ExhibitWorkbook
