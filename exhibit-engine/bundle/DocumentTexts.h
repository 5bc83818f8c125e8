#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/bundle/ExportScope.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "platform/Date.h"

// The short fixed texts that the exhibit PDF, the workbook and the text file
// print in the same words: dates, zones, sizes, durations, attachment counts,
// source kinds and services.
namespace courtleaf {

// A date formatter in "en_US_POSIX" with the Gregorian calendar that never
// shows a fraction of a second: times are floored to the whole second first.
// Copies share one ICU formatter; format() may be called from any thread.
class WholeSecondDateFormatter {
public:
    static WholeSecondDateFormatter make(const std::string& format, const ZoneRef& timeZone);
    std::string format(platform::Date date) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string pattern_;
};

// "yyyy-MM-dd HH:mm:ss zzz" in the zone.
WholeSecondDateFormatter exportTimestampFormatter(const ZoneRef& timeZone);

// "iMessage", "SMS", "RCS", "Unknown", "WhatsApp".
std::string serviceName(Service service);

// What the workbook and the text rendering share about one export.
struct ExportDocumentInfo {
    static constexpr std::string_view trailingGapKey = "#end";

    ExportScope scope;
    RedactionTerms terms;
    CourtleafVersion version;
    std::vector<SourceInfo> sources;
    std::vector<SourceFingerprint> fingerprints;
    std::map<std::string, int> omittedBefore;  // "#end": left out after the last shown message
};

enum class ExhibitPageSize { usLetter, a4 };
inline constexpr ExhibitPageSize allExhibitPageSizes[] = {ExhibitPageSize::usLetter, ExhibitPageSize::a4};
std::string_view toString(ExhibitPageSize size);
std::optional<ExhibitPageSize> exhibitPageSizeFromString(std::string_view text);
struct PageDimensions {
    double width = 0;
    double height = 0;
    friend bool operator==(const PageDimensions&, const PageDimensions&) = default;
};
PageDimensions pageDimensions(ExhibitPageSize size);

// What the export knows of the exported attachment files, by attachment ID.
struct RenderAttachments {
    std::map<std::string, std::string> hashes;
    std::optional<std::map<std::string, std::filesystem::path>> files;
    std::map<std::string, std::string> displayNames;
    std::map<std::string, std::int64_t> sizes;
};

namespace DocumentTexts {

// "Europe/Berlin (UTC+01:00 and UTC+02:00 occur in this export; each time shows its own zone)"
std::string zoneText(const std::set<std::int32_t>& offsets, const ZoneRef& timeZone);
std::string offsetText(std::int32_t seconds);
std::int32_t offsetAt(platform::Date date, const ZoneRef& timeZone);

bool hasComplexScript(std::string_view text);
bool hasCombinedEmoji(std::string_view text);

std::string attachmentSummary(std::int64_t total, std::int64_t missing, std::int64_t redacted);
std::string sourcesPhrase(const std::vector<SourceKind>& kinds);
// "Unknown service" for the unknown service (unlike serviceName).
std::string serviceDisplayName(Service service);
std::vector<std::string> serviceCountLines(const std::map<Service, std::vector<Message>>& groups);
std::string byteSizeText(std::optional<std::int64_t> bytes);
std::string durationText(double seconds);
std::string removingDirectionMarks(std::string_view text);

}  // namespace DocumentTexts

}  // namespace courtleaf
