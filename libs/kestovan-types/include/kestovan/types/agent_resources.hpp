#pragma once
// How much an agent may consume and when it runs: the resource quota, priority, schedule
// and autonomy sections of an agent manifest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"

namespace kestovan::types {

// 0 tokens and 0.0 dollars mean no limit.
struct ResourceQuota {
  std::uint64_t max_memory_bytes = 268435456;
  std::uint64_t max_cpu_time_ms = 30000;
  std::uint32_t max_tool_calls_per_minute = 60;
  std::uint64_t max_llm_tokens_per_hour = 0;
  std::uint64_t max_network_bytes_per_hour = 104857600;
  double max_cost_per_hour_usd = 0.0;
  double max_cost_per_day_usd = 0.0;
  double max_cost_per_month_usd = 0.0;
  std::uint32_t max_subagents = 0;
  std::uint32_t max_spawn_depth = 0;

  friend bool operator==(const ResourceQuota&, const ResourceQuota&) = default;

  static constexpr std::string_view record_name = "ResourceQuota";
  static constexpr auto fields =
      base::record_fields(base::field("max_memory_bytes", &ResourceQuota::max_memory_bytes),
                          base::field("max_cpu_time_ms", &ResourceQuota::max_cpu_time_ms),
                          base::field("max_tool_calls_per_minute", &ResourceQuota::max_tool_calls_per_minute),
                          base::field("max_llm_tokens_per_hour", &ResourceQuota::max_llm_tokens_per_hour),
                          base::field("max_network_bytes_per_hour", &ResourceQuota::max_network_bytes_per_hour),
                          base::field("max_cost_per_hour_usd", &ResourceQuota::max_cost_per_hour_usd),
                          base::field("max_cost_per_day_usd", &ResourceQuota::max_cost_per_day_usd),
                          base::field("max_cost_per_month_usd", &ResourceQuota::max_cost_per_month_usd),
                          base::field("max_subagents", &ResourceQuota::max_subagents),
                          base::field("max_spawn_depth", &ResourceQuota::max_spawn_depth));
};

enum class Priority : std::uint8_t { Low, Normal, High, Critical };

// The alternatives of ScheduleMode.
struct ScheduleModeAlternatives {
  struct Reactive {
    friend bool operator==(const Reactive&, const Reactive&) = default;
  };
  struct Periodic {
    std::string cron;
    friend bool operator==(const Periodic&, const Periodic&) = default;
    static constexpr std::string_view record_name = "variant ScheduleMode::Periodic";
    static constexpr auto fields = base::record_fields(base::field("cron", &Periodic::cron).required());
  };
  struct Proactive {
    std::vector<std::string> conditions;
    friend bool operator==(const Proactive&, const Proactive&) = default;
    static constexpr std::string_view record_name = "variant ScheduleMode::Proactive";
    static constexpr auto fields = base::record_fields(base::field("conditions", &Proactive::conditions).required());
  };
  struct Continuous {
    std::uint64_t check_interval_secs = 60;
    friend bool operator==(const Continuous&, const Continuous&) = default;
    static constexpr std::string_view record_name = "variant ScheduleMode::Continuous";
    static constexpr auto fields =
        base::record_fields(base::field("check_interval_secs", &Continuous::check_interval_secs));
  };

  using Variant = std::variant<Reactive, Periodic, Proactive, Continuous>;
};

// Reactive (plain text "reactive"), or one of three variants with data, written as a
// one-key table: {periodic = {cron = "..."}}, {proactive = {conditions = [...]}},
// {continuous = {check_interval_secs = N}}.
struct ScheduleMode : base::TaggedVariant<ScheduleMode, ScheduleModeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::externally_tagged<Variant>("reactive", "periodic", "proactive", "continuous")
                                     .named("ScheduleMode")
                                     .tags_may_be_bytes()
                                     .with_toml_texts();

  static ScheduleMode reactive() { return {}; }
  static ScheduleMode periodic(std::string cron) { return {Periodic{std::move(cron)}}; }
  static ScheduleMode proactive(std::vector<std::string> conditions) { return {Proactive{std::move(conditions)}}; }
  static ScheduleMode continuous(std::uint64_t secs = 60) { return {Continuous{secs}}; }

  // "reactive", "periodic", "proactive" or "continuous".
  std::string_view name() const { return tag(); }
  bool is_reactive() const { return std::holds_alternative<Reactive>(value); }
};

struct AutonomousConfig {
  std::optional<std::string> quiet_hours;
  std::uint32_t max_iterations = 80;
  std::uint32_t max_restarts = 10;
  std::uint64_t heartbeat_interval_secs = 30;
  std::optional<std::string> heartbeat_channel;

  friend bool operator==(const AutonomousConfig&, const AutonomousConfig&) = default;

  static constexpr std::string_view record_name = "AutonomousConfig";
  static constexpr auto fields =
      base::record_fields(base::field("quiet_hours", &AutonomousConfig::quiet_hours),
                          base::field("max_iterations", &AutonomousConfig::max_iterations),
                          base::field("max_restarts", &AutonomousConfig::max_restarts),
                          base::field("heartbeat_interval_secs", &AutonomousConfig::heartbeat_interval_secs),
                          base::field("heartbeat_channel", &AutonomousConfig::heartbeat_channel));
};

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::Priority> {
  using E = types::Priority;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Low, "Low"},
      {E::Normal, "Normal"},
      {E::High, "High"},
      {E::Critical, "Critical"},
  }};
};

template <>
struct Codec<types::ScheduleMode> {
  static DecodeStatus read(const Value& v, types::ScheduleMode& out);
  static Value write(const types::ScheduleMode& m, const WriteCtx& ctx);
};

}  // namespace kestovan::base

// Readers and writers compiled once, in agent_resources.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ResourceQuota);
KESTOVAN_EXTERN_RECORD(kestovan::types::AutonomousConfig);
