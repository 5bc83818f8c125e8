#include "exhibit-engine/sqlite/SQLiteValue.h"

namespace courtleaf {

std::int64_t SQLiteValue::integerValue() const {
    const auto* v = std::get_if<std::int64_t>(&value_);
    return v ? *v : 0;
}

double SQLiteValue::realValue() const {
    const auto* v = std::get_if<double>(&value_);
    return v ? *v : 0.0;
}

const std::string& SQLiteValue::textValue() const {
    static const std::string empty;
    const auto* v = std::get_if<std::string>(&value_);
    return v ? *v : empty;
}

std::size_t SQLiteValue::hash() const {
    // The variant's hash already mixes in which alternative is held.
    return std::hash<Payload>{}(value_);
}

}  // namespace courtleaf
