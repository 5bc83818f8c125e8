#pragma once

// Reading document rows back as text in tests: the lines of every text op in
// order, and table rows as cells (lines grouped by their x).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/document/PageModel.h"

namespace documenttest {

// The texts of a row's lines, concatenated (the fixed measurer's lines tile their text).
inline std::string rowText(const courtleaf::Row& row) {
    std::string out;
    for (const auto& op : row.ops)
        if (const auto* t = std::get_if<courtleaf::TextOp>(&op))
            for (const auto& l : t->lines) out += t->text->utf8(l.range);
    return out;
}

inline std::string sectionText(const std::vector<courtleaf::Row>& rows) {
    std::string out;
    for (const auto& r : rows) out += rowText(r);
    return out;
}

// The cells of a table row: the text of its lines grouped by x, left to right.
inline std::vector<std::string> cells(const courtleaf::Row& row) {
    std::map<double, std::string> byX;
    for (const auto& op : row.ops)
        if (const auto* t = std::get_if<courtleaf::TextOp>(&op))
            for (const auto& l : t->lines) byX[l.x] += t->text->utf8(l.range);
    std::vector<std::string> out;
    for (auto& [x, text] : byX) out.push_back(text);
    return out;
}

// The value of a label/value row with that label, if any.
inline std::optional<std::string> valueOf(const std::vector<courtleaf::Row>& rows, const std::string& label) {
    for (const auto& r : rows) {
        const auto c = cells(r);
        if (c.size() == 2 && c[0] == label) return c[1];
    }
    return std::nullopt;
}

// The labels of all label/value rows, in order.
inline std::vector<std::string> labelsOf(const std::vector<courtleaf::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        const auto c = cells(r);
        if (c.size() == 2) out.push_back(c[0]);
    }
    return out;
}

}  // namespace documenttest
