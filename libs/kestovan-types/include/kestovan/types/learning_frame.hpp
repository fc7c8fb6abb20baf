#pragma once
// Learning frames: a small, versioned, self-contained record of one thing the system is
// asked to learn from a run, exchanged as JSON, with the validation its users run first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"

namespace kestovan::types {

enum class LearningOp : std::uint8_t { Capture, Consolidate, SkillMint, Promote, Evolve };
enum class LearningOutcome : std::uint8_t { Ok, Fail, Partial };
enum class LearningTier : std::uint8_t { Unattended, Assisted, User };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::LearningOp> {
  using E = kestovan::types::LearningOp;
  static constexpr std::array<EnumName<E>, 5> names = {{
      {E::Capture, "capture"},
      {E::Consolidate, "consolidate"},
      {E::SkillMint, "skill_mint"},
      {E::Promote, "promote"},
      {E::Evolve, "evolve"},
  }};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::LearningOutcome> {
  using E = kestovan::types::LearningOutcome;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Ok, "ok"},
      {E::Fail, "fail"},
      {E::Partial, "partial"},
  }};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::LearningTier> {
  using E = kestovan::types::LearningTier;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Unattended, "unattended"},
      {E::Assisted, "assisted"},
      {E::User, "user"},
  }};
};

namespace kestovan::types {

// The byte limits both users of frames validate with.
inline constexpr std::size_t kMaxLearningEpisodeBytes = 32'768;
inline constexpr std::size_t kMaxLearningFrameBytes = 262'144;

// "1": the only frame version, and the one a frame without `frame_version` takes.
std::string default_frame_version();

// Where the frame applies; every member left out when absent.
struct LearningScope {
  std::optional<std::string> hand_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> channel;

  static constexpr std::string_view record_name = "LearningScope";
  static constexpr auto fields = base::record_fields(base::field("hand_id", &LearningScope::hand_id).omit_if_absent(),
                                                     base::field("agent_id", &LearningScope::agent_id).omit_if_absent(),
                                                     base::field("channel", &LearningScope::channel).omit_if_absent());
};

// Pointers to material behind the frame; every member left out when absent.
struct LearningRefs {
  std::optional<std::string> trace_uri;
  std::optional<std::string> bundle_path;
  std::optional<std::string> prior_skill_id;

  static constexpr std::string_view record_name = "LearningRefs";
  static constexpr auto fields =
      base::record_fields(base::field("trace_uri", &LearningRefs::trace_uri).omit_if_absent(),
                          base::field("bundle_path", &LearningRefs::bundle_path).omit_if_absent(),
                          base::field("prior_skill_id", &LearningRefs::prior_skill_id).omit_if_absent());
};

struct LearningArtifact {
  std::string kind;
  std::string uri;
  std::optional<std::string> label;

  static constexpr std::string_view record_name = "LearningArtifact";
  static constexpr auto fields = base::record_fields(base::field("kind", &LearningArtifact::kind).required(),
                                                     base::field("uri", &LearningArtifact::uri).required(),
                                                     base::field("label", &LearningArtifact::label).omit_if_absent());
};

// A failed validation.
class LearningFrameError {
 public:
  struct UnsupportedVersion {
    std::string received;
  };
  struct EmptyRunId {};
  struct EmptyIntent {};
  struct EpisodeTooLong {
    std::size_t length;
    std::size_t limit;
  };
  struct FrameTooLarge {
    std::size_t length;
    std::size_t limit;
  };
  using Case = std::variant<UnsupportedVersion, EmptyRunId, EmptyIntent, EpisodeTooLong, FrameTooLarge>;

  LearningFrameError(Case c) : case_(std::move(c)) {}  // NOLINT: implicit from a case

  const Case& value() const { return case_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(case_);
  }
  // The fixed display text with the case's data filled in.
  std::string to_string() const;

 private:
  Case case_;
};

struct LearningFrameV1 {
  std::string frame_version = default_frame_version();
  LearningOp op = LearningOp::Capture;
  std::string run_id;
  std::string intent;
  LearningOutcome outcome = LearningOutcome::Ok;
  std::string episode;
  std::optional<LearningScope> scope;
  LearningTier tier = LearningTier::Assisted;
  std::optional<std::string> user_note;
  std::optional<LearningRefs> refs;
  std::vector<LearningArtifact> artifacts;
  std::vector<std::string> tags;
  std::optional<std::string> locale;
  std::optional<base::Timestamp> created_at;
  nlohmann::json extra;  // JSON null: absent

  // Checks version, run id, intent and the two byte limits, in that order; changes nothing.
  std::expected<void, LearningFrameError> validate(std::size_t max_episode_bytes, std::size_t max_frame_bytes) const;

  static constexpr std::string_view record_name = "LearningFrameV1";
  static constexpr auto fields = base::record_fields(
      base::field("frame_version", &LearningFrameV1::frame_version), base::field("op", &LearningFrameV1::op).required(),
      base::field("run_id", &LearningFrameV1::run_id).required(),
      base::field("intent", &LearningFrameV1::intent).required(),
      base::field("outcome", &LearningFrameV1::outcome).required(),
      base::field("episode", &LearningFrameV1::episode).required(),
      base::field("scope", &LearningFrameV1::scope).omit_if_absent(), base::field("tier", &LearningFrameV1::tier),
      base::field("user_note", &LearningFrameV1::user_note).omit_if_absent(),
      base::field("refs", &LearningFrameV1::refs).omit_if_absent(),
      base::field("artifacts", &LearningFrameV1::artifacts).skip_if([](const std::vector<LearningArtifact>& v) {
        return v.empty();
      }),
      base::field("tags", &LearningFrameV1::tags).skip_if([](const std::vector<std::string>& v) { return v.empty(); }),
      base::field("locale", &LearningFrameV1::locale).omit_if_absent(),
      base::field("created_at", &LearningFrameV1::created_at).omit_if_absent(),
      base::field("extra", &LearningFrameV1::extra).skip_if([](const nlohmann::json& j) { return j.is_null(); }));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in learning_frame.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::LearningFrameV1);
