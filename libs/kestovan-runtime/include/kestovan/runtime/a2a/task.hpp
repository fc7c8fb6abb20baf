#pragma once
// The task records of the agent-to-agent protocol, one JSON form for both directions: tasks the
// system's agents serve and tasks read from outside agents. Every field is written, in
// declaration order, an absent optional as null; unknown keys are ignored on reading.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"

namespace kestovan::runtime::a2a {

// In protocol order; the three after InputRequired are the finished states.
enum class A2aTaskStatus : std::uint8_t { Submitted, Working, InputRequired, Completed, Cancelled, Failed };

constexpr bool is_finished(A2aTaskStatus s) { return s > A2aTaskStatus::InputRequired; }

// A task's "status": the bare state text, or {"state", "message"}; a value keeps its form.
struct A2aTaskStatusWrapper {
  struct WithMessage {
    A2aTaskStatus state = A2aTaskStatus::Submitted;
    std::optional<nlohmann::json> message;
    friend bool operator==(const WithMessage&, const WithMessage&) = default;
  };
  std::variant<A2aTaskStatus, WithMessage> value = A2aTaskStatus::Submitted;

  A2aTaskStatusWrapper() = default;
  A2aTaskStatusWrapper(A2aTaskStatus s) : value(s) {}  // NOLINT: a bare state is the usual form
  A2aTaskStatusWrapper(WithMessage m) : value(std::move(m)) {}  // NOLINT

  A2aTaskStatus state() const {
    if (const auto* bare = std::get_if<A2aTaskStatus>(&value)) return *bare;
    return std::get<WithMessage>(value).state;
  }
  friend bool operator==(const A2aTaskStatusWrapper&, const A2aTaskStatusWrapper&) = default;
};

struct A2aPartAlternatives {
  struct Text {
    std::string text;
    static constexpr std::string_view record_name = "Text";
    static constexpr auto fields = base::record_fields(base::field("text", &Text::text).required());
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct File {
    std::string name;
    std::string mime_type;
    std::string data;  // the content, as text
    static constexpr std::string_view record_name = "File";
    static constexpr auto fields = base::record_fields(base::field("name", &File::name).required(),
                                                       base::field("mime_type", &File::mime_type).required(),
                                                       base::field("data", &File::data).required());
    friend bool operator==(const File&, const File&) = default;
  };
  struct Data {
    std::string mime_type;
    nlohmann::json data;
    static constexpr std::string_view record_name = "Data";
    static constexpr auto fields = base::record_fields(base::field("mime_type", &Data::mime_type).required(),
                                                       base::field("data", &Data::data).required());
    friend bool operator==(const Data&, const Data&) = default;
  };
  using Variant = std::variant<Text, File, Data>;
};

// {"type": "text"|"file"|"data", ...the kind's keys}.
struct A2aPart : base::TaggedVariant<A2aPart, A2aPartAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("type", "text", "file", "data").named("A2aPart");
};

struct A2aMessage {
  std::string role;  // "user" for the asker, "agent" for an answer; any text is read
  std::vector<A2aPart> parts;

  // A message of one text part.
  static A2aMessage text(std::string role, std::string text);

  friend bool operator==(const A2aMessage&, const A2aMessage&) = default;
  static constexpr std::string_view record_name = "A2aMessage";
  static constexpr auto fields = base::record_fields(base::field("role", &A2aMessage::role).required(),
                                                     base::field("parts", &A2aMessage::parts).required());
};

struct A2aArtifact {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<nlohmann::json> metadata;
  std::optional<std::uint32_t> index;
  std::optional<bool> last_chunk;
  std::vector<A2aPart> parts;

  friend bool operator==(const A2aArtifact&, const A2aArtifact&) = default;
  static constexpr std::string_view record_name = "A2aArtifact";
  static constexpr auto fields = base::record_fields(
      base::field("name", &A2aArtifact::name), base::field("description", &A2aArtifact::description),
      base::field("metadata", &A2aArtifact::metadata), base::field("index", &A2aArtifact::index),
      base::field("lastChunk", &A2aArtifact::last_chunk), base::field("parts", &A2aArtifact::parts).required());
};

struct A2aTask {
  std::string id;
  std::optional<std::string> session_id;
  A2aTaskStatusWrapper status;
  std::vector<A2aMessage> messages;  // oldest first
  std::vector<A2aArtifact> artifacts;

  friend bool operator==(const A2aTask&, const A2aTask&) = default;
  static constexpr std::string_view record_name = "A2aTask";
  static constexpr auto fields = base::record_fields(
      base::field("id", &A2aTask::id).required(), base::field("sessionId", &A2aTask::session_id),
      base::field("status", &A2aTask::status).required(), base::field("messages", &A2aTask::messages),
      base::field("artifacts", &A2aTask::artifacts));
};

}  // namespace kestovan::runtime::a2a

template <>
struct kestovan::base::EnumNames<kestovan::runtime::a2a::A2aTaskStatus> {
  using E = kestovan::runtime::a2a::A2aTaskStatus;
  static constexpr std::array<EnumName<E>, 6> names = {{
      {E::Submitted, "submitted"},
      {E::Working, "working"},
      {E::InputRequired, "inputRequired"},
      {E::Completed, "completed"},
      {E::Cancelled, "cancelled"},
      {E::Failed, "failed"},
  }};
};
template <>
struct kestovan::base::Codec<kestovan::runtime::a2a::A2aTaskStatusWrapper> {
  static DecodeStatus read(const Value& v, kestovan::runtime::a2a::A2aTaskStatusWrapper& out);
  static Value write(const kestovan::runtime::a2a::A2aTaskStatusWrapper& s, const WriteCtx& ctx);
};
template <>
struct kestovan::base::Codec<kestovan::runtime::a2a::A2aPart> {
  static DecodeStatus read(const Value& v, kestovan::runtime::a2a::A2aPart& out);
  static Value write(const kestovan::runtime::a2a::A2aPart& p, const WriteCtx& ctx);
};

// Compiled once, in task.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::runtime::a2a::A2aMessage);
KESTOVAN_EXTERN_RECORD(kestovan::runtime::a2a::A2aArtifact);
KESTOVAN_EXTERN_RECORD(kestovan::runtime::a2a::A2aTask);
