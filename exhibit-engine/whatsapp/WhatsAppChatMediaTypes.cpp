/*
 * Maps a file-name extension to a media type through a constant table kept in extension order and
 * searched by binary search, and cuts the extension off a file name. The two are meant to be
 * chained: extension() returns the text after the last dot with its case kept, and mimeType()
 * lowercases that text before the look-up.
 */
#include "exhibit-engine/whatsapp/WhatsAppChatMediaTypes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/Text.h"

namespace courtleaf::WhatsAppMediaTypes {

namespace {

// Sorted by extension for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 53> table{{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"amr", "audio/amr"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"caf", "audio/x-caf"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"key", "application/x-iwork-keynote-sffkey"},
    {"m4a", "audio/x-m4a"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"numbers", "application/x-iwork-numbers-sffnumbers"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/opus"},
    {"pages", "application/x-iwork-pages-sffpages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "text/rtf"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"vcard", "text/vcard"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

}  // namespace

std::optional<std::string> mimeType(std::string_view extension) {
    // Checked at compile time, so a row added out of order breaks the build instead of making
    // lower_bound miss entries.
    static_assert(std::is_sorted(table.begin(), table.end()));
    // The table keys are lower case, so "JPG" and "Jpg" both find "jpg".
    const std::string key = platform::text::lowercased(extension);
    // Finds the first row whose extension is not less than the key; "jpe" lands on "jpeg", which
    // the next line rejects as no exact match.
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const auto& row, const std::string& k) { return row.first < k; });
    if (it == table.end() || it->first != key) return std::nullopt;
    return std::string(it->second);
}

std::optional<std::string> extension(std::string_view fileName) {
    const auto dot = fileName.rfind('.');
    // For example ".profile" and "photo." give none, "archive.tar.gz" gives "gz", and "a.JPG"
    // gives "JPG".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == fileName.size()) return std::nullopt;
    return std::string(fileName.substr(dot + 1));
}

}  // namespace courtleaf::WhatsAppMediaTypes
