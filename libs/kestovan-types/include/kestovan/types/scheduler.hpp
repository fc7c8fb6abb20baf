#pragma once
// The scheduled-job record: whose job it is, when it fires, what it does, where its output
// goes. The cron scheduler keeps these in cron_jobs.json (under "job" of each element) and
// checks every job with CronJob::validate before adding or replacing it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::types {

struct CronJobIdTag {
  static constexpr std::string_view kName = "CronJobId";
};
// A job's identity: random version 4 when new, written as lower-case hyphenated text, read
// from any standard UUID text form; compared and hashed by value.
using CronJobId = BasicId<CronJobIdTag>;

// The three enumerations are written as one object whose "kind" names the variant, beside
// the variant's own fields; on reading "kind" may stand anywhere in the object.

struct CronScheduleAlternatives {
  struct At {
    base::Timestamp at;
    static constexpr auto fields = base::record_fields(base::field("at", &At::at).required());
    friend bool operator==(const At&, const At&) = default;
  };
  struct Every {
    std::uint64_t every_secs = 0;
    static constexpr auto fields = base::record_fields(base::field("every_secs", &Every::every_secs).required());
    friend bool operator==(const Every&, const Every&) = default;
  };
  struct Cron {
    std::string expr;
    std::optional<std::string> tz;
    static constexpr auto fields =
        base::record_fields(base::field("expr", &Cron::expr).required(), base::field("tz", &Cron::tz));
    friend bool operator==(const Cron&, const Cron&) = default;
  };

  using Variant = std::variant<At, Every, Cron>;
};

struct CronSchedule : base::TaggedVariant<CronSchedule, CronScheduleAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("kind", "at", "every", "cron")
                                     .named("CronSchedule")
                                     .positional("tuple variant with at least 1 element")
                                     .duplicate_tag_is_error();

  std::string_view kind() const { return tag(); }
};

struct CronActionAlternatives {
  struct SystemEvent {
    std::string text;
    static constexpr auto fields = base::record_fields(base::field("text", &SystemEvent::text).required());
    friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
  };
  struct AgentTurn {
    std::string message;
    std::optional<std::string> model_override;
    std::optional<std::uint64_t> timeout_secs;
    static constexpr auto fields = base::record_fields(base::field("message", &AgentTurn::message).required(),
                                                       base::field("model_override", &AgentTurn::model_override),
                                                       base::field("timeout_secs", &AgentTurn::timeout_secs));
    friend bool operator==(const AgentTurn&, const AgentTurn&) = default;
  };
  struct WorkflowRun {
    std::string workflow_id;
    std::optional<std::string> input;
    std::optional<std::uint64_t> timeout_secs;
    static constexpr auto fields = base::record_fields(base::field("workflow_id", &WorkflowRun::workflow_id).required(),
                                                       base::field("input", &WorkflowRun::input),
                                                       base::field("timeout_secs", &WorkflowRun::timeout_secs));
    friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
  };
  struct PlixRun {
    std::string program_path;
    std::optional<std::string> cwd;
    std::optional<std::string> plix_binary;
    std::optional<std::uint64_t> timeout_secs;
    bool json_output = false;
    std::optional<nlohmann::json> frame;
    static constexpr auto fields = base::record_fields(
        base::field("program_path", &PlixRun::program_path).required(), base::field("cwd", &PlixRun::cwd),
        base::field("plix_binary", &PlixRun::plix_binary), base::field("timeout_secs", &PlixRun::timeout_secs),
        base::field("json_output", &PlixRun::json_output), base::field("frame", &PlixRun::frame));
    friend bool operator==(const PlixRun&, const PlixRun&) = default;
  };
  struct WorkspaceAction {
    std::string action_name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> mode;
    std::optional<std::uint64_t> timeout_secs;
    static constexpr auto fields = base::record_fields(
        base::field("action_name", &WorkspaceAction::action_name).required(),
        base::field("args", &WorkspaceAction::args), base::field("env", &WorkspaceAction::env),
        base::field("mode", &WorkspaceAction::mode), base::field("timeout_secs", &WorkspaceAction::timeout_secs));
    friend bool operator==(const WorkspaceAction&, const WorkspaceAction&) = default;
  };
  struct LearningAggregate {
    bool all_agents = false;
    static constexpr auto fields = base::record_fields(base::field("all_agents", &LearningAggregate::all_agents));
    friend bool operator==(const LearningAggregate&, const LearningAggregate&) = default;
  };

  using Variant = std::variant<SystemEvent, AgentTurn, WorkflowRun, PlixRun, WorkspaceAction, LearningAggregate>;
};

struct CronAction : base::TaggedVariant<CronAction, CronActionAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("kind", "system_event", "agent_turn", "workflow_run",
                                                                  "plix_run", "workspace_action", "learning_aggregate")
                                     .named("CronAction")
                                     .positional("tuple variant with at least 1 element")
                                     .duplicate_tag_is_error();

  std::string_view kind() const { return tag(); }
};

struct CronDeliveryAlternatives {
  struct None {
    static constexpr auto fields = base::record_fields();
    friend bool operator==(const None&, const None&) = default;
  };
  struct Channel {
    std::string channel;
    std::string to;
    static constexpr auto fields = base::record_fields(base::field("channel", &Channel::channel).required(),
                                                       base::field("to", &Channel::to).required());
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  struct LastChannel {
    static constexpr auto fields = base::record_fields();
    friend bool operator==(const LastChannel&, const LastChannel&) = default;
  };
  struct Webhook {
    std::string url;
    static constexpr auto fields = base::record_fields(base::field("url", &Webhook::url).required());
    friend bool operator==(const Webhook&, const Webhook&) = default;
  };

  using Variant = std::variant<None, Channel, LastChannel, Webhook>;
};

struct CronDelivery : base::TaggedVariant<CronDelivery, CronDeliveryAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("kind", "none", "channel", "last_channel", "webhook")
                                     .named("CronDelivery")
                                     .positional("tuple variant with at least 1 element")
                                     .duplicate_tag_is_error();

  std::string_view kind() const { return tag(); }
};

struct CronJob {
  // Fixed limits of CronJob::validate.
  static constexpr std::uint64_t kMaxJobsPerAgent = 50;
  static constexpr std::size_t kMaxNameChars = 128;
  static constexpr std::int64_t kMaxAtAheadSecs = 31'536'000;
  static constexpr std::uint64_t kMinEverySecs = 60;
  static constexpr std::uint64_t kMaxEverySecs = 86'400;
  static constexpr std::size_t kMaxSystemEventChars = 4096;
  static constexpr std::size_t kMaxAgentTurnChars = 16'384;
  static constexpr std::uint64_t kMinTimeoutSecs = 10;
  static constexpr std::uint64_t kMaxAgentTurnTimeoutSecs = 600;
  static constexpr std::uint64_t kMaxRunTimeoutSecs = 3600;
  static constexpr std::size_t kMaxWorkflowInputChars = 16'384;
  static constexpr std::size_t kMaxProgramPathBytes = 4096;
  static constexpr std::size_t kMaxFrameBytes = 262'144;
  static constexpr std::size_t kMaxActionNameChars = 128;
  static constexpr std::size_t kMaxWebhookUrlChars = 2048;

  CronJobId id;
  AgentId agent_id;
  std::string name;
  bool enabled = true;
  CronSchedule schedule;
  CronAction action;
  CronDelivery delivery;
  base::Timestamp created_at;
  std::optional<base::Timestamp> last_run;
  std::optional<base::Timestamp> next_run;

  static constexpr std::string_view record_name = "CronJob";
  static constexpr auto fields = base::record_fields(
      base::field("id", &CronJob::id).required(), base::field("agent_id", &CronJob::agent_id).required(),
      base::field("name", &CronJob::name).required(), base::field("enabled", &CronJob::enabled).required(),
      base::field("schedule", &CronJob::schedule).required(), base::field("action", &CronJob::action).required(),
      base::field("delivery", &CronJob::delivery).required(),
      base::field("created_at", &CronJob::created_at).required(), base::field("last_run", &CronJob::last_run),
      base::field("next_run", &CronJob::next_run));

  friend bool operator==(const CronJob&, const CronJob&) = default;

  // Checks every limit a job must meet; `existing` is the number of the agent's other jobs.
  // Returns the first failure's text.
  std::expected<void, std::string> validate(std::uint64_t existing) const;
  // The same with the clock given, so one-shot times can be checked against a fixed instant.
  std::expected<void, std::string> validate_at(std::uint64_t existing, base::Timestamp now) const;
  std::expected<void, std::string> validate_action() const;

  // The text form (declaration order) and the generic-value form (keys sorted).
  std::string to_json(int indent = -1) const;
  nlohmann::json to_json_value() const;
  // Reads the job record from JSON text (the value under "job" in the job file).
  static std::expected<CronJob, base::DecodeError> from_json(std::string_view text);
};

// Readers of the three enumerations from an already parsed JSON value (request bodies and
// tool arguments).
std::expected<CronSchedule, base::DecodeError> read_cron_schedule(const nlohmann::json& j);
std::expected<CronAction, base::DecodeError> read_cron_action(const nlohmann::json& j);
std::expected<CronDelivery, base::DecodeError> read_cron_delivery(const nlohmann::json& j);

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct Codec<types::CronSchedule> {
  static DecodeStatus read(const Value& v, types::CronSchedule& out);
  static Value write(const types::CronSchedule& s, const WriteCtx& ctx);
};
template <>
struct Codec<types::CronAction> {
  static DecodeStatus read(const Value& v, types::CronAction& out);
  static Value write(const types::CronAction& a, const WriteCtx& ctx);
};
template <>
struct Codec<types::CronDelivery> {
  static DecodeStatus read(const Value& v, types::CronDelivery& out);
  static Value write(const types::CronDelivery& d, const WriteCtx& ctx);
};

}  // namespace kestovan::base

// Readers and writers compiled once, in scheduler.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::CronJob);
