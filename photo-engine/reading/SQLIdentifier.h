#pragma once

#include <string>
#include <string_view>

namespace snapwarden {

// A table or column name as an SQL identifier: in double quotes, inner double
// quotes doubled. Every name that comes from a library's own file goes into
// SQL only this way, so a crafted library cannot change what a query does.
inline std::string quotedIdentifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace snapwarden
