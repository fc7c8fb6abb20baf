#include "kestovan/types/scheduler.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

using base::DecodeError;

template <class E>
std::expected<E, DecodeError> read_from_json(const nlohmann::json& j) {
  return base::from_json_value<E>(j);
}

// ---------------------------------------------------------------- validation helpers

using Check = std::expected<void, std::string>;

Check fail(std::string text) { return std::unexpected(std::move(text)); }

std::size_t chars(std::string_view s) { return base::utf8::char_count(s); }

bool name_char_ok(char32_t cp) { return cp == U' ' || cp == U'-' || cp == U'_' || base::utf8::is_alphanumeric(cp); }

bool cron_field_ok(std::string_view field) {
  for (char c : field) {
    bool ok = (c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/' || c == '?';
    if (!ok) return false;
  }
  return true;
}

Check check_timeout(const std::optional<std::uint64_t>& timeout, std::uint64_t max) {
  if (!timeout) return {};
  if (*timeout < CronJob::kMinTimeoutSecs)
    return fail(fmt::format("timeout_secs too small ({}, min {})", *timeout, CronJob::kMinTimeoutSecs));
  if (*timeout > max) return fail(fmt::format("timeout_secs too large ({}, max {})", *timeout, max));
  return {};
}

Check check_schedule(const CronSchedule& schedule, base::Timestamp now) {
  if (const auto* at = std::get_if<CronSchedule::At>(&schedule.value)) {
    if (at->at <= now) return fail("scheduled time must be in the future");
    auto ahead = std::chrono::duration_cast<std::chrono::seconds>(at->at.time_point() - now.time_point());
    if (ahead.count() > CronJob::kMaxAtAheadSecs)
      return fail(fmt::format("scheduled time too far in the future (max {}s / ~1 year)", CronJob::kMaxAtAheadSecs));
    return {};
  }
  if (const auto* every = std::get_if<CronSchedule::Every>(&schedule.value)) {
    if (every->every_secs < CronJob::kMinEverySecs)
      return fail(fmt::format("every_secs too small ({}, min {})", every->every_secs, CronJob::kMinEverySecs));
    if (every->every_secs > CronJob::kMaxEverySecs)
      return fail(fmt::format("every_secs too large ({}, max {})", every->every_secs, CronJob::kMaxEverySecs));
    return {};
  }
  const auto& cron = std::get<CronSchedule::Cron>(schedule.value);
  std::string_view expr = base::utf8::trim(cron.expr);
  if (expr.empty()) return fail("cron expression must not be empty");
  auto fields = base::utf8::split_whitespace(expr);
  if (fields.size() != 5)
    return fail(fmt::format("cron expression must have exactly 5 fields (got {}): \"{}\"", fields.size(), expr));
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!cron_field_ok(fields[i]))
      return fail(fmt::format("cron field {} contains invalid characters: \"{}\"", i, fields[i]));
  return {};
}

Check check_delivery(const CronDelivery& delivery) {
  if (const auto* ch = std::get_if<CronDelivery::Channel>(&delivery.value)) {
    if (ch->channel.empty()) return fail("delivery channel must not be empty");
    if (ch->to.empty()) return fail("delivery recipient must not be empty");
    return {};
  }
  if (const auto* hook = std::get_if<CronDelivery::Webhook>(&delivery.value)) {
    if (!hook->url.starts_with("http://") && !hook->url.starts_with("https://"))
      return fail("webhook URL must start with http:// or https://");
    if (auto n = chars(hook->url); n > CronJob::kMaxWebhookUrlChars)
      return fail(fmt::format("webhook URL too long ({} chars, max {})", n, CronJob::kMaxWebhookUrlChars));
    return {};
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- validation

Check CronJob::validate(std::uint64_t existing) const { return validate_at(existing, base::Timestamp::now()); }

Check CronJob::validate_at(std::uint64_t existing, base::Timestamp now) const {
  if (existing >= kMaxJobsPerAgent)
    return fail(fmt::format("agent already has {} jobs (max {})", existing, kMaxJobsPerAgent));

  if (name.empty()) return fail("name must not be empty");
  if (auto n = chars(name); n > kMaxNameChars)
    return fail(fmt::format("name too long ({} chars, max {})", n, kMaxNameChars));
  for (std::size_t pos = 0; pos < name.size();) {
    if (!name_char_ok(base::utf8::decode(name, pos)))
      return fail("name may only contain alphanumeric characters, spaces, hyphens, and underscores");
  }

  if (auto r = check_schedule(schedule, now); !r) return r;
  if (auto r = validate_action(); !r) return r;
  if (auto r = check_delivery(delivery); !r) return r;
  return {};
}

Check CronJob::validate_action() const {
  return std::visit(
      [](const auto& a) -> Check {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, CronAction::SystemEvent>) {
          if (a.text.empty()) return fail("system event text must not be empty");
          if (auto n = chars(a.text); n > kMaxSystemEventChars)
            return fail(fmt::format("system event text too long ({} chars, max {})", n, kMaxSystemEventChars));
          return {};
        } else if constexpr (std::is_same_v<A, CronAction::AgentTurn>) {
          if (a.message.empty()) return fail("agent turn message must not be empty");
          if (auto n = chars(a.message); n > kMaxAgentTurnChars)
            return fail(fmt::format("agent turn message too long ({} chars, max {})", n, kMaxAgentTurnChars));
          return check_timeout(a.timeout_secs, kMaxAgentTurnTimeoutSecs);
        } else if constexpr (std::is_same_v<A, CronAction::WorkflowRun>) {
          if (a.workflow_id.empty()) return fail("workflow_id must not be empty");
          if (a.input) {
            if (auto n = chars(*a.input); n > kMaxWorkflowInputChars)
              return fail(fmt::format("workflow input too long ({} chars, max {})", n, kMaxWorkflowInputChars));
          }
          return check_timeout(a.timeout_secs, kMaxRunTimeoutSecs);
        } else if constexpr (std::is_same_v<A, CronAction::PlixRun>) {
          if (a.program_path.empty()) return fail("plix program_path must not be empty");
          if (a.program_path.size() > kMaxProgramPathBytes) return fail("plix program_path too long");
          if (auto r = check_timeout(a.timeout_secs, kMaxRunTimeoutSecs); !r) return r;
          if (a.frame) {
            if (!a.frame->is_object()) return fail("plix frame must be a JSON object when set");
            auto size = base::compact_json(*a.frame).size();
            if (size > kMaxFrameBytes)
              return fail(fmt::format("plix frame JSON too large ({} bytes, max {})", size, kMaxFrameBytes));
          }
          return {};
        } else if constexpr (std::is_same_v<A, CronAction::WorkspaceAction>) {
          if (base::utf8::trim(a.action_name).empty()) return fail("workspace action_name must not be empty");
          if (chars(a.action_name) > kMaxActionNameChars) return fail("workspace action_name too long (max 128 chars)");
          if (a.mode) {
            auto mode = base::ascii_lower(base::utf8::trim(*a.mode));
            if (mode != "oneshot" && mode != "daemon") return fail("workspace action mode must be oneshot or daemon");
          }
          return check_timeout(a.timeout_secs, kMaxRunTimeoutSecs);
        } else {
          return {};
        }
      },
      action.value);
}

// ---------------------------------------------------------------- forms

std::string CronJob::to_json(int indent) const { return base::to_json(*this, indent); }

nlohmann::json CronJob::to_json_value() const { return base::to_json_value(*this); }

std::expected<CronJob, base::DecodeError> CronJob::from_json(std::string_view text) {
  return base::from_json<CronJob>(text);
}

std::expected<CronSchedule, base::DecodeError> read_cron_schedule(const nlohmann::json& j) {
  return read_from_json<CronSchedule>(j);
}
std::expected<CronAction, base::DecodeError> read_cron_action(const nlohmann::json& j) {
  return read_from_json<CronAction>(j);
}
std::expected<CronDelivery, base::DecodeError> read_cron_delivery(const nlohmann::json& j) {
  return read_from_json<CronDelivery>(j);
}

}  // namespace kestovan::types

namespace kestovan::base {

DecodeStatus Codec<types::CronSchedule>::read(const Value& v, types::CronSchedule& out) { return read_tagged(v, out); }
Value Codec<types::CronSchedule>::write(const types::CronSchedule& s, const WriteCtx& ctx) {
  return write_tagged(s, ctx);
}
DecodeStatus Codec<types::CronAction>::read(const Value& v, types::CronAction& out) { return read_tagged(v, out); }
Value Codec<types::CronAction>::write(const types::CronAction& a, const WriteCtx& ctx) { return write_tagged(a, ctx); }
DecodeStatus Codec<types::CronDelivery>::read(const Value& v, types::CronDelivery& out) { return read_tagged(v, out); }
Value Codec<types::CronDelivery>::write(const types::CronDelivery& d, const WriteCtx& ctx) {
  return write_tagged(d, ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::CronJob);
