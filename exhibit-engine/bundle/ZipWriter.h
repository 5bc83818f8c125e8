#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/bundle/ZipRecords.h"
#include "platform/Date.h"

namespace courtleaf {

// Builds a whole ZIP archive in memory (classic format): each entry is added
// in one call, deflated when that makes it smaller and stored otherwise.
class ZipWriter {
public:
    enum class Method : std::uint16_t { stored = 0, deflate = 8 };
    // The method of a ZIP method number; none for numbers other than 0 and 8.
    static std::optional<Method> methodFromRaw(std::uint16_t raw);

    explicit ZipWriter(std::string timeZone, ZipLimits limits = {});

    // Appends one entry. Throws ExportError (invalidEntryName, tooManyEntries,
    // archiveTooLarge, fileNotWritten("deflate") when the encoder cannot start).
    void add(const std::string& name, std::span<const std::uint8_t> data, Method method, platform::Date date);
    void add(const std::string& name, std::string_view data, Method method, platform::Date date) {
        add(name, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), method, date);
    }

    // Appends the central directory and end record and returns the archive.
    // Called once, after the last entry. Throws ExportError::archiveTooLarge.
    std::string finish();

private:
    std::string output;
    std::vector<zip_detail::EntryRecord> entries;
    std::unordered_set<std::string> names;
    std::string timeZone;
    ZipLimits limits;
};

}  // namespace courtleaf
