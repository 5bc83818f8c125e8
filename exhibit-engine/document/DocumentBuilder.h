#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exhibit-engine/bundle/DocumentTexts.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/bundle/ExportScope.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/document/PageModel.h"
#include "exhibit-engine/document/TextLayout.h"
#include "exhibit-engine/model/ExhibitRecords.h"

// The frame of one exhibit render: the input, the date formatters, the
// effective redactions, the GUID index, the month starts, the attachment
// names and the layout tape through which every text is broken; the row
// shapes and value texts that every section shares; and the small pieces of
// a message block.
namespace courtleaf {

// Everything one exhibit PDF shows.
struct RenderInput {
    ExportSelection selection;
    std::vector<SourceInfo> sources;
    ExhibitOptions options;
    std::vector<Redaction> redactions;
    RenderAttachments attachments;
    ExhibitPageSize pageSize = ExhibitPageSize::a4;
    platform::Date exportDate;
    std::vector<std::string> filterNotes;
    std::vector<std::string> sourceNotes;
    std::map<std::string, int> omittedBefore;
    ExportScope scope;
    RedactionTerms terms;
    CourtleafVersion version;
    std::vector<SourceFingerprint> fingerprints;
};

struct RenderFormatters {
    ZoneRef timeZone;
    WholeSecondDateFormatter timestamp;  // "EEE d MMM yyyy, HH:mm:ss zzz"
    WholeSecondDateFormatter day;        // "EEEE d MMMM yyyy"
    WholeSecondDateFormatter date;       // "d MMM yyyy"
    WholeSecondDateFormatter month;      // "MMMM yyyy"

    explicit RenderFormatters(const ZoneRef& zone);
};

class DocumentBuilder {
public:
    // One piece of a message bubble.
    struct TextItem {
        std::shared_ptr<const AttributedText> text;
        std::vector<LaidLine> lines;
        bool lead = false;
    };
    struct ImageItem {
        std::filesystem::path url;
        Size size;
        std::string attachmentID;
    };
    struct RedactedImageItem {
        Size size;
    };
    struct UnavailableItem {
        Size size;
        std::string label;
    };
    struct GapItem {
        double height = 0;
    };
    using Item = std::variant<TextItem, ImageItem, RedactedImageItem, UnavailableItem, GapItem>;

    struct Cell {
        std::shared_ptr<AttributedText> text;
        double x = 0;
        double width = 0;
        BreakMode mode = BreakMode::word;
    };

    DocumentBuilder(RenderInput input, PageGeometry geometry);
    // Reads the caller's selection instead of input.selection (left unread):
    // it must outlive the builder and not change while the builder lives.
    DocumentBuilder(RenderInput input, const ExportSelection& selection, PageGeometry geometry);
    DocumentBuilder(const DocumentBuilder&) = delete;
    DocumentBuilder& operator=(const DocumentBuilder&) = delete;

    const Fonts fonts;
    const RenderInput input;
    // The selection read: input.selection, or the caller's.
    const ExportSelection& selection;
    const std::map<std::string, Redaction> redactions;
    const PageGeometry g;
    const RenderFormatters fmt;
    // Views of the selection's own GUIDs (it outlives the builder).
    const std::map<std::string_view, std::size_t> guidIndex;
    const ExportScrubber scrubber;
    const std::map<std::string, std::string> displayNames;
    const std::optional<std::string> ownHandle;
    const std::vector<std::string> ownHandles;
    const std::string zoneText;
    std::map<std::size_t, std::string> monthStarts;
    std::shared_ptr<ExportCancellation> cancellation;
    LayoutTape tape;

    // Attachments found without a file or unreadable. Any thread.
    void recordMissingAttachment(const std::string& id);
    std::set<std::string> missingAttachmentIDs() const;

    const std::set<std::string>& encryptedPaths();
    const std::vector<std::string>& participantLines();

    static std::string zoneTextOf(const std::set<std::int32_t>& offsets, const ZoneRef& timeZone);
    static bool hasComplexScript(std::string_view text) { return DocumentTexts::hasComplexScript(text); }
    static bool hasCombinedEmoji(std::string_view text) { return DocumentTexts::hasCombinedEmoji(text); }

    // The one seam through which text is broken: the tape bound to this
    // thread's block when one is, else the builder's own tape.
    std::vector<LaidLine> lines(const std::shared_ptr<const AttributedText>& text, BreakMode mode, double width);

    // Binds a tape to the calling thread while it lives (bindings nest).
    class TapeBinding {
    public:
        explicit TapeBinding(LayoutTape* tape);
        ~TapeBinding();
        TapeBinding(const TapeBinding&) = delete;
        TapeBinding& operator=(const TapeBinding&) = delete;

    private:
        LayoutTape* previous;
    };

    // Scrubbed: the export's words replaced by "[Redacted]" when there are any.
    std::string scrub(std::string_view text) const;

    // Row shapes.
    double contentWidth() const { return g.contentWidth(); }
    std::vector<std::pair<double, double>> columns(const std::vector<double>& fractions) const;
    std::vector<Cell> bodyCells(const std::vector<std::string>& texts,
                                const std::vector<std::pair<double, double>>& columns) const;
    std::vector<Cell> headerCells(const std::vector<std::string>& texts,
                                  const std::vector<std::pair<double, double>>& columns) const;
    Row tableRow(const std::vector<Cell>& cells, std::optional<Color> fill, bool keepWithNext);
    std::vector<Row> labelValueRows(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    const std::set<std::string>& highlighted);
    std::vector<Row> noteBox(const std::string& text);
    std::vector<Row> headingRows(const std::string& text, std::optional<Font> font, double spaceBefore);
    std::vector<Row> paragraphRows(const std::string& text, std::optional<Font> font, Color color);

    // Line metrics: the baseline below a line's top and the advance to the next line.
    static double lineLeading(const LaidLine& line);
    static double baselineOffset(const LaidLine& line);
    static double lineAdvance(const LaidLine& line);

    // Shared value texts.
    std::string participantLabel(const Participant& participant, bool asOwner) const;
    std::vector<std::string> displayedSourceNotes() const;
    bool callsUnavailable() const;
    std::string callsValue() const;
    std::string attachmentsValue() const;
    std::optional<std::filesystem::path> fileURL(const Attachment& attachment) const;
    bool hasFile(const Attachment& attachment) const { return fileURL(attachment).has_value(); }
    std::string displayName(const Attachment& attachment) const;
    std::string messageRangeText() const;

    // Message block pieces.
    std::string timeText(const std::optional<platform::Date>& date) const;
    std::shared_ptr<AttributedText> replyReference(const Message& message);
    std::vector<std::pair<std::string, std::string>> earlierVersions(const Message& message,
                                                                     const std::optional<Redaction>& redaction,
                                                                     const std::vector<std::string>& hidden) const;
    std::shared_ptr<AttributedText> attachmentCaption(const Attachment& attachment, const Font& font) const;
    std::string attachmentSizeText(const Attachment& attachment) const;
    std::string attachmentHashText(const Attachment& attachment) const;
    Row boxRow(const Rect& rect, const std::string& label, Color fill, Color ink, std::optional<Bubble> bubble);

    // The rows of one exported message: header, bubble, notes. Any thread
    // (lines go to the tape bound to the thread).
    std::vector<Row> messageBlock(const Message& message, std::size_t index);

    // The message pages: the heading, then every message with its day
    // headings, group events and omitted gaps. The counting pass (tape
    // recording) builds blocks of more than 64 messages in parallel batches
    // of 128, the next batch built while the rows of the current one are
    // handed on: at most 256 blocks ahead. Throws what onRows throws, and Cancelled.
    std::vector<Row> messagesHeading();
    void streamMessages(const std::function<void(double)>& onProgress,
                        const std::function<void(std::vector<Row>)>& onRows);
    std::pair<std::vector<Row>, LayoutTape> recordedBlock(std::size_t index, const std::vector<Message>& messages);
    std::vector<Row> dayRowsIfChanged(platform::Date date, std::optional<std::string>& lastDay);
    std::vector<Row> daySeparatorRows(const std::string& day);
    std::vector<Row> groupHistoryRows();
    std::vector<Row> eventRows(const ConversationEvent& event, int anchor);
    std::vector<Row> gapRows(int omitted);
    static constexpr std::size_t parallelThreshold = 64;
    static constexpr std::size_t batchLimit = 256;

    // A text shortened with an ellipsis to fit a width, isolated (FSI ... PDI);
    // a text that fits comes back unchanged.
    std::string fittedText(const std::string& text, double width, const Font& font) const;
    // The typographic width of a text set as one line: pango, unless a test sets another.
    std::function<double(const AttributedText&)> measureWidth;
    double typographicWidth(const AttributedText& text) const;
    // The pixel size of a picture file, without decoding it: the image probe, unless a test sets another.
    std::function<std::optional<Size>(const std::filesystem::path&)> probeImage;

    // The cover page, the running header's title and the PDF's document information.
    struct PDFInfo {
        std::string title;
        std::string creator;
        std::string subject;
        std::optional<std::string> author;
        std::optional<std::string> keywords;
        friend bool operator==(const PDFInfo&, const PDFInfo&) = default;
    };
    Section coverSection();
    std::string headerTitle() const;
    PDFInfo pdfInfo() const;
    std::string titleWithLabel() const;
    std::string excerptMessagesValue(const ExportScope::ExcerptInfo& excerpt) const;
    // One source as the cover lists it: description, device, system, capture date.
    std::string sourceReadLine(const SourceInfo& source);

    // The calls page (asked for only when the selection has calls).
    Section callsSection();

    // The verification page for a page total of the whole PDF. Same total, same rows.
    Section verificationSection(int pageTotal);
    std::int64_t redactedMessageCount() const;
    static std::string imageCountText(std::int64_t count);

    static constexpr const char* lri = "\u2066";
    static constexpr const char* fsi = "\u2068";
    static constexpr const char* pdi = "\u2069";

private:
    DocumentBuilder(RenderInput input, const ExportSelection* borrowed, PageGeometry geometry);

    mutable std::mutex missingLock;
    std::set<std::string> missing_;
    std::optional<std::set<std::string>> encryptedPaths_;
    std::optional<std::vector<std::string>> participantLines_;

    std::shared_ptr<AttributedText> leftToRight(std::string_view text, const Font& font, Color color) const;
    TextOp lineOp(const LaidLine& line, double x, double baseline) const;
};

// Replaces each match of `matcher` in `text` by "[Redacted]" (whole grapheme clusters).
std::string replacingMatches(const RedactionMatcher& matcher, const std::string& text);

}  // namespace courtleaf
