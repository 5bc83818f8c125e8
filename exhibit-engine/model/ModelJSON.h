#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"

// The keyed stored form of the model records, offered to the engine's
// clients (the engine itself never writes or reads it): one JSON object per
// record, its keys the field names; dates as seconds since 2001-01-01 UTC,
// time zones by identifier, file URLs as paths, enumerations as raw text.
// Absent optional fields are left out. Reading is strict: a missing or
// mistyped required key fails the whole value; Redaction alone is lenient.
namespace courtleaf {

class ModelDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

nlohmann::json toJSON(const SourceInfo& value);
nlohmann::json toJSON(const Participant& value);
nlohmann::json toJSON(const Attachment& value);
nlohmann::json toJSON(const MessageVersion& value);
nlohmann::json toJSON(const ReactionEvent& value);
nlohmann::json toJSON(const Message& value);
nlohmann::json toJSON(const ConversationEvent& value);
nlohmann::json toJSON(const Conversation& value);
nlohmann::json toJSON(const Call& value);
nlohmann::json toJSON(const ExhibitOptions& value);
nlohmann::json toJSON(const Redaction& value);

// Throws ModelDecodingError.
template <class T>
T fromJSON(const nlohmann::json& json);

template <> SourceInfo fromJSON(const nlohmann::json&);
template <> Participant fromJSON(const nlohmann::json&);
template <> Attachment fromJSON(const nlohmann::json&);
template <> MessageVersion fromJSON(const nlohmann::json&);
template <> ReactionEvent fromJSON(const nlohmann::json&);
template <> Message fromJSON(const nlohmann::json&);
template <> ConversationEvent fromJSON(const nlohmann::json&);
template <> Conversation fromJSON(const nlohmann::json&);
template <> Call fromJSON(const nlohmann::json&);
template <> ExhibitOptions fromJSON(const nlohmann::json&);
template <> Redaction fromJSON(const nlohmann::json&);

}  // namespace courtleaf
