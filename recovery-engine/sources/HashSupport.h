/*
 * Builds a record's hash by folding each field into one seed with mix, in argument order. add
 * dispatches to the addOne overload for the field's type: dates hash their seconds, paths use the
 * filesystem hash, optionals and vectors recurse through add, and anything else uses its
 * std::hash.
 */
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Date.h"

// Hash combining for the value records of the recovery engine: every record
// hashes all the fields its equality compares.
namespace vantor::hashing {

inline void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Declared ahead so the optional and vector overloads can recurse through it, letting nested
// fields such as an optional vector hash element by element.
template <class T>
void add(std::size_t& seed, const T& value);

inline void addOne(std::size_t& seed, const platform::Date& date) {
    mix(seed, std::hash<double>{}(date.seconds));
}
inline void addOne(std::size_t& seed, const std::filesystem::path& path) {
    mix(seed, std::filesystem::hash_value(path));
}
template <class T>
void addOne(std::size_t& seed, const std::optional<T>& value) {
    mix(seed, value.has_value() ? 1 : 0);
    if (value) add(seed, *value);
}
template <class T>
void addOne(std::size_t& seed, const std::vector<T>& values) {
    mix(seed, values.size());
    for (const T& v : values) add(seed, v);
}
template <class T>
void addOne(std::size_t& seed, const T& value) {
    mix(seed, std::hash<T>{}(value));
}

template <class T>
void add(std::size_t& seed, const T& value) {
    addOne(seed, value);
}

template <class... T>
std::size_t of(const T&... values) {
    std::size_t seed = 0;
    (add(seed, values), ...);
    return seed;
}

}  // namespace vantor::hashing
