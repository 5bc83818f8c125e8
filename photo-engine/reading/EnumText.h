#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Raw texts of the stored enumerations: one table per type, in case order.
namespace snapwarden::detail {

template <typename E, std::size_t N>
std::string_view enumText(const std::array<std::string_view, N>& names, E value) {
    auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view();
}

template <typename E, std::size_t N>
std::optional<E> enumFromText(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Decodes a stored enumeration: exactly one of the raw texts, nothing else.
template <typename E, std::size_t N>
E enumFromJSON(const std::array<std::string_view, N>& names, const nlohmann::json& j,
               std::string_view typeName) {
    if (j.is_string()) {
        if (auto value = enumFromText<E>(names, j.get_ref<const std::string&>())) return *value;
    }
    throw std::invalid_argument("not a " + std::string(typeName) + " value: " + j.dump());
}

}  // namespace snapwarden::detail
