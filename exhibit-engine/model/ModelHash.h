/*
 * Hashes model records by value. add walks a record's fields() tuple in order and folds each
 * member into one seed through mix, going down into optionals, vectors, pairs and nested records,
 * so records that are equal over their fields hash alike. hashValue starts the seed at zero, and
 * COURTLEAF_MODEL_HASH plugs hashValue into std::hash for the type it names.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Date.h"

// Value hashing of the exhibit model: every record hashes all of its fields in
// field order (its `fields()` tuple), so that hashing follows equality.
namespace courtleaf::modelhash {

// Each value is folded into the seed's current bits, so the order in which fields are added
// changes the result.
inline void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Declared early because the optional, vector and pair overloads below call add before it is
// defined.
template <class T>
void add(std::size_t& seed, const T& value);

template <class T>
concept HasFields = requires(const T& t) { t.fields(); };

// Both zeros become +0.0 before hashing, so values that compare equal also hash equal.
inline void addOne(std::size_t& seed, double value) {
    mix(seed, std::hash<double>{}(value == 0 ? 0.0 : value));  // -0 == 0
}
inline void addOne(std::size_t& seed, const platform::Date& value) { addOne(seed, value.seconds); }
inline void addOne(std::size_t& seed, const std::string& value) { mix(seed, std::hash<std::string>{}(value)); }
inline void addOne(std::size_t& seed, const std::filesystem::path& value) {
    mix(seed, std::filesystem::hash_value(value));
}

// The presence flag is mixed in before the value, so an absent value and a present one never feed
// the same sequence.
template <class T>
void addOne(std::size_t& seed, const std::optional<T>& value) {
    mix(seed, value.has_value() ? 1 : 0);
    if (value) add(seed, *value);
}
// The length goes in first, so [[x], []] and [[], [x]] hash differently.
template <class T>
void addOne(std::size_t& seed, const std::vector<T>& values) {
    mix(seed, values.size());
    for (const T& v : values) add(seed, v);
}
template <class A, class B>
void addOne(std::size_t& seed, const std::pair<A, B>& value) {
    add(seed, value.first);
    add(seed, value.second);
}

template <class T>
void add(std::size_t& seed, const T& value) {
    // Records with fields() are tried first, then enums by their underlying value and integers
    // (bool included) by std::hash. Everything else falls to the addOne overloads.
    if constexpr (HasFields<T>) {
        std::apply([&](const auto&... f) { (add(seed, f), ...); }, value.fields());
    } else if constexpr (std::is_enum_v<T>) {
        mix(seed, static_cast<std::size_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        mix(seed, std::hash<T>{}(value));
    } else {
        addOne(seed, value);
    }
}

template <class T>
std::size_t hashValue(const T& value) {
    std::size_t seed = 0;
    add(seed, value);
    return seed;
}

}  // namespace courtleaf::modelhash

// std::hash for a model record with a fields() tuple.
#define COURTLEAF_MODEL_HASH(Type)                                                          \
    template <>                                                                             \
    struct std::hash<Type> {                                                                \
        std::size_t operator()(const Type& v) const noexcept { return courtleaf::modelhash::hashValue(v); } \
    };
