#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/ModelHash.h"
#include "exhibit-engine/model/SourceInfo.h"

// First-come tables that remember one name (or flag) per person, where a
// person is every handle that matches (without a calling code); and the
// people of one conversation apart from its owner.
namespace courtleaf {

template <class T>
struct HandleTable {
    struct Exact {
        long long order = 0;
        T value{};
    };
    struct Filed {
        long long order = 0;
        std::string handle;  // normalised
        T value{};
    };
    std::unordered_map<std::string, Exact> exact;
    std::unordered_map<std::string, std::vector<Filed>> byCandidate;
    long long nextOrder = 0;
};

using NameTable = HandleTable<std::string>;
using FlagTable = HandleTable<bool>;

struct ParticipantList {
    std::vector<Participant> others;
    std::vector<std::string> ownHandles;  // normalised, phone numbers first

    ParticipantList() = default;
    ParticipantList(const Conversation& conversation, const std::vector<Message>& messages,
                    const std::vector<SourceInfo>& sources);

    static void recordName(const std::string& name, std::string_view handle, NameTable& table);
    static void recordFlag(bool flag, std::string_view handle, FlagTable& table);
    static std::optional<std::string> name(std::string_view handle, const NameTable& table);
    static std::optional<bool> flag(std::string_view handle, const FlagTable& table);

    friend bool operator==(const ParticipantList&, const ParticipantList&) = default;
    auto fields() const { return std::tie(others, ownHandles); }
};

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::ParticipantList)
