/*
 * Checks a parsed property list against the keyed-archiver layout and gives read-only access to
 * its object table. The constructor validates "$archiver", "$objects" and "$top" first and keeps
 * pointers to the object table and the resolved root inside the list it owns, so later calls can
 * assume both are set. Every lookup goes through object(), which bounds-checks the UID. expand()
 * builds a detached copy with all references replaced, tracking the chain of UIDs being followed
 * and a running object count.
 */
#include "platform/KeyedArchive.h"

#include <vector>

#include <fmt/format.h>

namespace platform::keyedarchive {

using plist::Value;

namespace {

[[noreturn]] void fail(const std::string& what) { throw KeyedArchiveError(what); }

}  // namespace

Archive Archive::parse(std::span<const std::uint8_t> bytes, const plist::Limits& limits) {
    return Archive(plist::parse(bytes, limits));
}

Archive::Archive(Value list) : list_(std::move(list)) {
    if (!list_.isDict()) fail("keyed archive is not a dictionary");
    const Value* archiver = list_.find("$archiver");
    // Comparing with an optional text also fails when "$archiver" exists but is not a string,
    // since asString then gives none.
    if (!archiver || archiver->asString() != std::optional<std::string>("NSKeyedArchiver"))
        fail("keyed archive has no \"$archiver\" of NSKeyedArchiver");
    objects_ = list_.find("$objects");
    if (!objects_ || !objects_->isArray()) fail("keyed archive has no \"$objects\" list");
    const Value* top = list_.find("$top");
    if (!top || !top->isDict()) fail("keyed archive has no \"$top\" dictionary");
    const Value* rootRef = top->find("root");
    if (!rootRef) fail("keyed archive has no root object");
    const auto uid = uidOf(*rootRef);
    if (!uid) fail("keyed archive's root is not a reference");
    // The root is stored already resolved, so root() needs no check; an out-of-range root UID
    // throws here rather than later.
    root_ = &object(*uid);
}

const Value& Archive::root() const { return *root_; }

const Value& Archive::object(std::uint64_t uid) const {
    if (uid >= objects_->array.size()) fail(fmt::format("keyed archive reference {} is out of range", uid));
    return objects_->array[static_cast<std::size_t>(uid)];
}

std::optional<std::uint64_t> Archive::uidOf(const Value& value) {
    // Binary UIDs are kept in the signed integer field; the cast back restores the full unsigned
    // value, including one above INT64_MAX.
    if (value.kind == Value::Kind::uid) return static_cast<std::uint64_t>(value.integer);
    // The XML form counts as a UID only when the dictionary has exactly one entry, with a
    // non-negative signed integer: {"CF$UID": 5} gives 5, while an extra key leaves it an ordinary
    // dictionary.
    if (value.isDict() && value.dict.size() == 1 && value.dict.front().first == "CF$UID") {
        const Value& n = value.dict.front().second;
        if (n.isInteger() && !n.integerIsUnsigned && n.integer >= 0) return static_cast<std::uint64_t>(n.integer);
    }
    return std::nullopt;
}

const Value& Archive::resolve(const Value& value) const {
    // Follows one reference only: if the object it names is itself a UID, that UID is returned
    // unresolved.
    if (const auto uid = uidOf(value)) return object(*uid);
    return value;
}

bool Archive::isNull(const Value& value) const {
    const Value& v = resolve(value);
    return v.isString() && v.string == "$null";
}

std::optional<std::string> Archive::className(const Value& object) const {
    if (!object.isDict()) return std::nullopt;
    const Value* cls = object.find("$class");
    if (!cls || !uidOf(*cls)) return std::nullopt;
    const Value& description = resolve(*cls);
    const Value* name = description.find("$classname");
    if (!name) return std::nullopt;
    return name->asString();
}

const Value* Archive::member(const Value& object, std::string_view key) const {
    if (!object.isDict()) return nullptr;
    const Value* v = object.find(key);
    if (!v) return nullptr;
    const Value& resolved = resolve(*v);
    if (resolved.isString() && resolved.string == "$null") return nullptr;
    return &resolved;
}

namespace {

struct Expander {
    const Archive& archive;
    std::size_t maxDepth;
    std::vector<std::uint64_t> path;  // UIDs being expanded, to refuse cycles
    std::size_t produced = 0;         // shared objects are copied once per use: bounded

    static constexpr std::size_t maxProduced = 1'000'000;

    Value run(const Value& value, std::size_t depth) {
        if (depth > maxDepth) fail(fmt::format("keyed archive is nested deeper than {} levels", maxDepth));
        // Every visited value counts, so an object shared by many parents is charged once per
        // parent, which bounds a copy that repeats a few shared nodes many times.
        if (++produced > maxProduced) fail("keyed archive expands to too many objects");
        if (const auto uid = Archive::uidOf(value)) {
            // Only UIDs on the current chain are checked: an object reached along two separate
            // branches is expanded twice, but an object reaching itself fails.
            for (const auto seen : path)
                if (seen == *uid) fail("keyed archive has a reference cycle");
            path.push_back(*uid);
            Value out = run(archive.object(*uid), depth + 1);
            path.pop_back();
            return out;
        }
        Value out = value;
        if (value.isArray()) {
            for (std::size_t i = 0; i < value.array.size(); ++i) out.array[i] = run(value.array[i], depth + 1);
        } else if (value.isDict()) {
            for (std::size_t i = 0; i < value.dict.size(); ++i)
                out.dict[i].second = run(value.dict[i].second, depth + 1);
        }
        return out;
    }
};

}  // namespace

Value Archive::expand(const Value& value, std::size_t maxDepth) const {
    Expander e{*this, maxDepth, {}};
    return e.run(value, 0);
}

}  // namespace platform::keyedarchive
