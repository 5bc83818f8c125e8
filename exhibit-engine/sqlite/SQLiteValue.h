#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace courtleaf {

// One value bound to a statement parameter: integer, real, text or null.
// Compared and hashed by kind and payload.
class SQLiteValue {
public:
    enum class Kind { integer, real, text, null };

    static SQLiteValue integer(std::int64_t value) { return SQLiteValue(Payload(std::in_place_index<0>, value)); }
    static SQLiteValue real(double value) { return SQLiteValue(Payload(std::in_place_index<1>, value)); }
    static SQLiteValue text(std::string value) {
        return SQLiteValue(Payload(std::in_place_index<2>, std::move(value)));
    }
    static SQLiteValue null() { return SQLiteValue(Payload(std::in_place_index<3>)); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The payload of the matching kind (0, 0.0 or "" for another kind).
    std::int64_t integerValue() const;
    double realValue() const;
    const std::string& textValue() const;

    friend bool operator==(const SQLiteValue&, const SQLiteValue&) = default;
    std::size_t hash() const;

private:
    using Payload = std::variant<std::int64_t, double, std::string, std::monostate>;
    explicit SQLiteValue(Payload value) : value_(std::move(value)) {}
    Payload value_;
};

}  // namespace courtleaf

template <>
struct std::hash<courtleaf::SQLiteValue> {
    std::size_t operator()(const courtleaf::SQLiteValue& value) const noexcept { return value.hash(); }
};
