// The kernel handle's shared services: shared memory and the knowledge graph, the task
// queue, operator questions, cron jobs, hands, outbound channels and external A2A agents.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kernel_handle_impl.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/cron/live.hpp"
#include "kestovan/memory/substrate.hpp"

namespace kestovan::kernel {

namespace {

template <class T>
using Result = std::expected<T, std::string>;

std::string kernel_gone() { return std::string(kKernelGone); }

constexpr std::uint64_t kQuestionMinSecs = 10;
constexpr std::uint64_t kQuestionMaxSecs = 300;
constexpr std::size_t kQuestionSummaryChars = 512;

std::string channel_not_found(const ChannelAdapterMap& adapters, std::string_view channel) {
  std::string names;
  for (const auto& name : adapters.names()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
  return fmt::format("Channel '{}' not found. Available channels: [{}]", channel, names);
}

// Only Discord and Telegram keep a default recipient in their records.
std::optional<std::string> default_recipient(const types::ChannelsConfig& channels, std::string_view name) {
  if (name == "discord" && channels.discord) return channels.discord->default_channel_id;
  if (name == "telegram" && channels.telegram) return channels.telegram->default_chat_id;
  return std::nullopt;
}

std::string_view recipient_hint(const types::ChannelsConfig& channels, std::string_view name) {
  const bool has_default = default_recipient(channels, name).has_value();
  if (name == "discord") return has_default ? "default_channel_id is set" : "pass recipient explicitly";
  if (name == "telegram")
    return has_default ? "default_chat_id is set \u2014 recipient may be omitted in channel_send"
                       : "set [channels.telegram].default_chat_id to omit recipient in channel_send";
  return "pass `recipient` unless your integration defines a default";
}

}  // namespace

// ---- shared memory and knowledge -----------------------------------------------------------

Result<std::vector<std::pair<std::string, nlohmann::json>>> KernelHandleImpl::memory_list(
    std::optional<std::string> prefix) {
  auto k = kernel();
  if (!k) return std::unexpected(kernel_gone());
  auto pairs = k->memory()->structured().list_kv(shared_memory_agent_id());
  if (!pairs) return std::unexpected(fmt::format("Memory list failed: {}", pairs.error().to_string()));
  if (prefix) std::erase_if(*pairs, [&](const auto& kv) { return !std::string_view(kv.first).starts_with(*prefix); });
  return std::move(*pairs);
}

KernelHandleImpl::Async<std::string> KernelHandleImpl::knowledge_add_entity(types::Entity entity) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  auto memory = k->memory();
  auto id = co_await memory->add_entity(std::move(entity));
  if (!id)
    co_return Result<std::string>(
        std::unexpected(fmt::format("Knowledge add entity failed: {}", id.error().to_string())));
  co_return std::move(*id);
}

KernelHandleImpl::Async<std::string> KernelHandleImpl::knowledge_add_relation(types::Relation relation) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  auto memory = k->memory();
  auto id = co_await memory->add_relation(std::move(relation));
  if (!id)
    co_return Result<std::string>(
        std::unexpected(fmt::format("Knowledge add relation failed: {}", id.error().to_string())));
  co_return std::move(*id);
}

KernelHandleImpl::Async<std::vector<types::GraphMatch>> KernelHandleImpl::knowledge_query(types::GraphPattern pattern) {
  using R = Result<std::vector<types::GraphMatch>>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(kernel_gone()));
  auto memory = k->memory();
  auto matches = co_await memory->query_graph(std::move(pattern));
  if (!matches) co_return R(std::unexpected(fmt::format("Knowledge query failed: {}", matches.error().to_string())));
  co_return std::move(*matches);
}

// ---- task queue ----------------------------------------------------------------------------

KernelHandleImpl::Async<std::string> KernelHandleImpl::task_post(std::string title, std::string description,
                                                                 std::optional<std::string> assigned_to,
                                                                 std::optional<std::string> created_by,
                                                                 std::optional<nlohmann::json> payload,
                                                                 std::int64_t priority) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  auto memory = k->memory();
  auto id = co_await memory->task_post(std::move(title), std::move(description), std::move(assigned_to),
                                       std::move(created_by), std::move(payload), priority);
  if (!id) co_return Result<std::string>(std::unexpected(fmt::format("Task post failed: {}", id.error().to_string())));
  co_return std::move(*id);
}

KernelHandleImpl::Async<std::optional<nlohmann::json>> KernelHandleImpl::task_claim(std::string agent_id,
                                                                                    std::optional<std::string> trace_id,
                                                                                    std::uint8_t strategy) {
  using R = Result<std::optional<nlohmann::json>>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(kernel_gone()));
  if (strategy > 2) co_return R(std::unexpected(fmt::format("Task claim failed: unknown claim strategy {}", strategy)));
  auto memory = k->memory();
  const auto how = static_cast<memory::TaskClaimStrategy>(strategy);
  auto task = co_await memory->task_claim(std::move(agent_id), std::move(trace_id), how);
  if (!task) co_return R(std::unexpected(fmt::format("Task claim failed: {}", task.error().to_string())));
  co_return std::move(*task);
}

KernelHandleImpl::Async<void> KernelHandleImpl::task_complete(std::string task_id, std::string result) {
  auto k = kernel();
  if (!k) co_return Result<void>(std::unexpected(kernel_gone()));
  auto memory = k->memory();
  auto done = co_await memory->task_complete(std::move(task_id), std::move(result));
  if (!done) co_return Result<void>(std::unexpected(fmt::format("Task complete failed: {}", done.error().to_string())));
  co_return Result<void>();
}

KernelHandleImpl::Async<std::vector<nlohmann::json>> KernelHandleImpl::task_list(std::optional<std::string> status) {
  using R = Result<std::vector<nlohmann::json>>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(kernel_gone()));
  auto memory = k->memory();
  auto tasks = co_await memory->task_list(std::move(status));
  if (!tasks) co_return R(std::unexpected(fmt::format("Task list failed: {}", tasks.error().to_string())));
  co_return std::move(*tasks);
}

// ---- operator questions --------------------------------------------------------------------

KernelHandleImpl::Async<std::string> KernelHandleImpl::request_user_question(
    std::string agent_id, std::string question, std::optional<std::vector<std::string>> options,
    std::uint64_t timeout_secs) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  const auto policy = k->approval_manager().policy();
  types::ApprovalRequest req;
  req.agent_id = std::move(agent_id);
  req.tool_name = "ask_user";
  req.description = question;
  req.action_summary = std::string(base::utf8::take_chars(question, kQuestionSummaryChars));
  req.risk_level = types::RiskLevel::Low;
  req.timeout_secs = std::max(std::clamp(timeout_secs, kQuestionMinSecs, kQuestionMaxSecs), policy.timeout_secs);
  req.kind = types::ApprovalKind::Question;
  req.question = std::move(question);
  req.question_options = std::move(options);
  auto* bus = k->event_bus().get();
  auto resolution = co_await k->approval_manager().request_approval_with_resolution(std::move(req), bus);
  switch (resolution.decision) {
    case types::ApprovalDecision::Approved:
      if (resolution.answer) co_return std::move(*resolution.answer);
      co_return Result<std::string>(
          std::unexpected(std::string("Question approved but no answer was provided by the operator")));
    case types::ApprovalDecision::Denied:
      co_return Result<std::string>(std::unexpected(std::string("Operator declined to answer the question")));
    case types::ApprovalDecision::TimedOut:
      break;
  }
  co_return Result<std::string>(std::unexpected(std::string("Question timed out waiting for operator answer")));
}

// ---- cron ----------------------------------------------------------------------------------

KernelHandleImpl::Async<std::string> KernelHandleImpl::cron_create(std::string agent_id, nlohmann::json job) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  if (!job.is_object() || !job.contains("name") || !job["name"].is_string())
    co_return Result<std::string>(std::unexpected(std::string("Missing 'name' field")));
  auto agent = types::AgentId::from_str(agent_id);
  if (!agent) {
    // The job's own faults come before its owner's.
    auto described = cron::read_job_description(types::AgentId(), job, base::Timestamp::now());
    if (!described) co_return Result<std::string>(std::unexpected(std::move(described.error())));
    co_return Result<std::string>(std::unexpected(fmt::format("Invalid agent ID: {}", agent.error())));
  }
  auto& cron = *k->services().cron;
  auto id = cron.add_job(*agent, job);
  if (!id) co_return Result<std::string>(std::unexpected(id.error()));
  if (auto written = cron.persist(); !written) kernel_log()->warn("Failed to persist cron jobs: {}", written.error());
  co_return nlohmann::json{{"job_id", *id}, {"status", "created"}}.dump();
}

KernelHandleImpl::Async<std::vector<nlohmann::json>> KernelHandleImpl::cron_list(std::string agent_id) {
  using R = Result<std::vector<nlohmann::json>>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(kernel_gone()));
  auto agent = types::AgentId::from_str(agent_id);
  if (!agent) co_return R(std::unexpected(fmt::format("Invalid agent ID: {}", agent.error())));
  if (!k->services().cron->available()) co_return R(std::unexpected(std::string(kCronUnavailable)));
  co_return k->services().cron->list_jobs(*agent);
}

KernelHandleImpl::Async<void> KernelHandleImpl::cron_cancel(std::string agent_id, std::string job_id) {
  auto k = kernel();
  if (!k) co_return Result<void>(std::unexpected(kernel_gone()));
  auto agent = types::AgentId::from_str(agent_id);
  if (!agent) co_return Result<void>(std::unexpected(fmt::format("Invalid agent ID: {}", agent.error())));
  auto job = types::parse_uuid(job_id);
  if (!job) co_return Result<void>(std::unexpected(fmt::format("Invalid job ID: {}", job.error())));
  auto& cron = *k->services().cron;
  // Only the calling agent's own jobs: another agent's job id is not this agent's to end.
  if (auto removed = cron.remove_job(*agent, *job); !removed) co_return Result<void>(std::unexpected(removed.error()));
  if (auto written = cron.persist(); !written) kernel_log()->warn("Failed to persist cron jobs: {}", written.error());
  co_return Result<void>();
}

// ---- channels ------------------------------------------------------------------------------

std::string KernelHandleImpl::list_channels_summary() {
  auto k = kernel();
  auto names = k ? k->services().channel_adapters->names() : std::vector<std::string>();
  if (names.empty())
    return "No channel adapters are registered yet. Enable a channel in ~/.kestovan/config.toml, reload config, then "
           "use channel_send / cron delivery with the adapter name (e.g. telegram, discord).";
  std::sort(names.begin(), names.end());
  std::string out =
      "Registered outbound channel adapters (use the `channel` string with channel_send, channel_stream, or cron job "
      "`delivery`):\n";
  for (const auto& name : names)
    out += fmt::format("  \u2022 {} \u2014 {}\n", name, recipient_hint(k->config().channels, name));
  out +=
      "\nCron `delivery` examples: {\"kind\":\"none\"}, {\"kind\":\"last_channel\"}, "
      "{\"kind\":\"channel\",\"channel\":\"telegram\",\"to\":\"<id>\"}.";
  return out;
}

boost::asio::awaitable<std::optional<std::string>> KernelHandleImpl::get_channel_default_recipient(
    std::string channel) {
  // The configured default counts even while the channel's adapter is not running.
  auto k = kernel();
  if (!k) co_return std::nullopt;
  co_return default_recipient(k->config().channels, channel);
}

KernelHandleImpl::Async<std::string> KernelHandleImpl::send_channel_message(std::string channel, std::string recipient,
                                                                            std::string message,
                                                                            std::optional<std::string> thread_id) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  auto adapter = k->services().channel_adapters->get(channel);
  if (!adapter)
    co_return Result<std::string>(std::unexpected(channel_not_found(*k->services().channel_adapters, channel)));
  ChannelOutbound content;
  content.text = std::move(message);
  std::string to = recipient;
  auto sent = co_await adapter->send(std::move(to), std::move(content), std::move(thread_id));
  if (!sent) co_return Result<std::string>(std::unexpected(fmt::format("Channel send failed: {}", sent.error())));
  co_return fmt::format("Message sent to {} via {}", recipient, channel);
}

KernelHandleImpl::Async<std::string> KernelHandleImpl::send_channel_media(std::string channel, std::string recipient,
                                                                          std::string media_type, std::string media_url,
                                                                          std::optional<std::string> caption,
                                                                          std::optional<std::string> file_name,
                                                                          std::optional<std::string> thread_id) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  auto adapter = k->services().channel_adapters->get(channel);
  if (!adapter)
    co_return Result<std::string>(std::unexpected(channel_not_found(*k->services().channel_adapters, channel)));
  ChannelOutbound content;
  content.text = std::move(media_url);
  if (media_type == "image") {
    content.kind = ChannelOutbound::Kind::Image;
    content.caption = std::move(caption);
  } else if (media_type == "file") {
    content.kind = ChannelOutbound::Kind::File;
    content.file_name = file_name.value_or("file");
  } else {
    co_return Result<std::string>(
        std::unexpected(fmt::format("Unsupported media type: '{}'. Use 'image' or 'file'.", media_type)));
  }
  std::string to = recipient;
  auto sent = co_await adapter->send(std::move(to), std::move(content), std::move(thread_id));
  if (!sent) co_return Result<std::string>(std::unexpected(fmt::format("Channel media send failed: {}", sent.error())));
  co_return fmt::format("{} sent to {} via {}", media_type, recipient, channel);
}

KernelHandleImpl::Async<std::string> KernelHandleImpl::send_channel_file_data(
    std::string channel, std::string recipient, std::vector<std::uint8_t> data, std::string file_name,
    std::string mime_type, std::optional<std::string> thread_id) {
  auto k = kernel();
  if (!k) co_return Result<std::string>(std::unexpected(kernel_gone()));
  auto adapter = k->services().channel_adapters->get(channel);
  if (!adapter)
    co_return Result<std::string>(std::unexpected(channel_not_found(*k->services().channel_adapters, channel)));
  ChannelOutbound content;
  content.kind = ChannelOutbound::Kind::FileData;
  content.data = std::move(data);
  content.file_name = file_name;
  content.mime_type = std::move(mime_type);
  std::string to = recipient;
  auto sent = co_await adapter->send(std::move(to), std::move(content), std::move(thread_id));
  if (!sent) co_return Result<std::string>(std::unexpected(fmt::format("Channel file send failed: {}", sent.error())));
  co_return fmt::format("File '{}' sent to {} via {}", file_name, recipient, channel);
}

// ---- external A2A agents -------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> KernelHandleImpl::list_a2a_agents() {
  auto k = kernel();
  return k ? k->services().a2a_agents->list() : std::vector<std::pair<std::string, std::string>>();
}

std::optional<std::string> KernelHandleImpl::get_a2a_agent_url(std::string_view name) {
  const std::string wanted = base::utf8::to_lower(name);
  for (const auto& [agent, url] : list_a2a_agents())
    if (base::utf8::to_lower(agent) == wanted) return url;
  return std::nullopt;
}

std::vector<std::string> KernelHandleImpl::ssrf_allowed_hosts() {
  auto k = kernel();
  return k ? k->config().web.fetch.ssrf_allowed_hosts : std::vector<std::string>();
}

}  // namespace kestovan::kernel
