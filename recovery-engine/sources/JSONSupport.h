#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"

// The JSON form of the recovery engine's records: objects keyed by the field
// names, absent optional fields left out, enumerations as their text values and
// dates as seconds since 2001-01-01 UTC. Reading is strict: a missing required
// key, a value of the wrong type or an unknown enumeration text fails the whole
// read with JSONReadError; keys that are not fields are ignored.
namespace vantor {

class JSONReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace jsonform {

using nlohmann::json;

[[noreturn]] inline void fail(std::string_view key, std::string_view what) {
    throw JSONReadError("\"" + std::string(key) + "\": " + std::string(what));
}

inline const json& object(const json& j) {
    if (!j.is_object()) throw JSONReadError("expected an object");
    return j;
}

inline const json* find(const json& j, std::string_view key) {
    auto it = object(j).find(key);
    return it == j.end() ? nullptr : &*it;
}

inline const json& need(const json& j, std::string_view key) {
    const json* v = find(j, key);
    if (v == nullptr) fail(key, "missing");
    return *v;
}

// Value readers; each checks the type exactly (an integer field refuses 1.5).
template <class T>
T as(const json& v, std::string_view key);

template <>
inline std::string as<std::string>(const json& v, std::string_view key) {
    if (!v.is_string()) fail(key, "not a string");
    return v.get<std::string>();
}
template <>
inline bool as<bool>(const json& v, std::string_view key) {
    if (!v.is_boolean()) fail(key, "not a Boolean");
    return v.get<bool>();
}
template <>
inline long long as<long long>(const json& v, std::string_view key) {
    if (!v.is_number_integer()) fail(key, "not an integer");
    return v.get<long long>();
}
template <>
inline platform::Date as<platform::Date>(const json& v, std::string_view key) {
    if (!v.is_number()) fail(key, "not a date");
    return platform::Date{v.get<double>()};
}

template <class T>
T required(const json& j, std::string_view key) {
    return as<T>(need(j, key), key);
}

template <class T>
std::optional<T> optional(const json& j, std::string_view key) {
    const json* v = find(j, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return as<T>(*v, key);
}

// Lists of values read by `read(element)`.
template <class T, class Read>
std::vector<T> list(const json& j, std::string_view key, Read read) {
    const json& v = need(j, key);
    if (!v.is_array()) fail(key, "not a list");
    std::vector<T> out;
    out.reserve(v.size());
    for (const json& e : v) out.push_back(read(e));
    return out;
}

inline json date(platform::Date d) { return d.seconds; }

template <class T>
void putOptional(json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}
inline void putOptional(json& j, const char* key, const std::optional<platform::Date>& value) {
    if (value) j[key] = value->seconds;
}

}  // namespace jsonform
}  // namespace vantor
