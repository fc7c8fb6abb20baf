#include "kestovan/channels/bridge/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <mutex>
#include <set>

#include "channels_log.hpp"
#include "kestovan/channels/bridge/agent_error.hpp"
#include "kestovan/channels/bridge/commands.hpp"
#include "kestovan/channels/bridge/handle.hpp"
#include "kestovan/channels/router/router.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
using types::AgentId;
using types::ContentBlock;

std::string_view sender_user_id(const ChannelMessage& message) {
  auto it = message.metadata.find(std::string(kMetaSenderUserId));
  if (it != message.metadata.end() && it->second.is_string()) return it->second.get_ref<const std::string&>();
  return message.sender.platform_id;
}

namespace {

// The shortest text that reads back to the same double, never in exponent form.
std::string shortest_decimal(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string content_text_form(const ChannelContent& content) {
  struct Visitor {
    std::string operator()(const content::Text& t) const { return t.text; }
    std::string operator()(const content::Image& i) const {
      if (i.caption) return fmt::format("[User sent a photo: {}]\nCaption: {}", i.url, *i.caption);
      return fmt::format("[User sent a photo: {}]", i.url);
    }
    std::string operator()(const content::File& f) const {
      return fmt::format("[User sent a file ({}): {}]", f.filename, f.url);
    }
    std::string operator()(const content::FileData& f) const {
      return fmt::format("[User sent a local file: {}]", f.filename);
    }
    std::string operator()(const content::Voice& v) const {
      return fmt::format("[User sent a voice message ({}s): {}]", v.duration_seconds, v.url);
    }
    std::string operator()(const content::Location& l) const {
      return fmt::format("[User shared location: {}, {}]", shortest_decimal(l.lat), shortest_decimal(l.lon));
    }
    std::string operator()(const content::Command& c) const { return "/" + c.name; }
  };
  return std::visit(Visitor{}, content);
}

std::string agent_input_text(const ChannelMessage& message, const std::string& text_form) {
  const std::string& name = message.sender.display_name;
  if (name.empty()) return text_form;
  auto it = message.metadata.find(std::string(kMetaSenderEmail));
  if (it != message.metadata.end() && it->second.is_string()) {
    return fmt::format("[From: {} <{}>] {}", name, it->second.get_ref<const std::string&>(), text_form);
  }
  return fmt::format("[From: {}] {}", name, text_form);
}

types::OutputFormat default_output_format(std::string_view channel_key) {
  if (channel_key == "telegram") return types::OutputFormat::TelegramHtml;
  if (channel_key == "slack") return types::OutputFormat::SlackMrkdwn;
  if (channel_key == "wecom") return types::OutputFormat::PlainText;
  return types::OutputFormat::Markdown;
}

namespace {

struct ReplySettings {
  types::OutputFormat format = types::OutputFormat::Markdown;
  bool reactions = true;
  std::optional<std::string> thread_id;
};

// One message on its way: the shared parts and what was derived from the message once.
struct Road {
  const ChannelMessage& msg;
  const DispatchContext& ctx;
  std::string key;
  std::string user_id;
  ReplySettings reply;

  asio::awaitable<void> answer(std::string text) const {
    co_await send_response(*ctx.adapter, msg.sender, std::move(text), reply.thread_id, reply.format);
  }
  asio::awaitable<void> react(AgentPhase::Kind phase) const {
    if (!reply.reactions) co_return;
    AgentPhase p{.kind = phase, .tool = {}};
    co_await send_lifecycle_reaction(*ctx.adapter, msg.sender, msg.platform_message_id, std::move(p));
  }
  asio::awaitable<void> record(AgentId agent, bool ok, std::optional<std::string> error) const {
    co_await ctx.handle->record_delivery(agent, key, msg.sender.platform_id, ok, std::move(error), reply.thread_id);
  }
  asio::awaitable<TypingTask> start_typing() const {
    auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
    co_return spawn_typing_loop(ex, ctx.adapter, msg.sender, ctx.options.typing_interval);
  }
};

// A direct message under allowed_only from a sender the kernel does not know is dropped;
// the first such drop on a channel is worth a warning, the rest are routine.
void note_unknown_dm_sender(const std::string& key) {
  static std::mutex mu;
  static std::set<std::string> warned;
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = warned.insert(key).second;
  }
  if (first) {
    log()->warn("Direct messages on {} come only from known users (dm_policy=allowed_only); others are ignored", key);
  }
  log()->debug("Ignoring DM on {} (dm_policy=allowed_only, sender not a known user)", key);
}

asio::awaitable<bool> admitted(const Road& road, const types::ChannelOverrides& ov) {
  const auto& msg = road.msg;
  const bool is_command = std::holds_alternative<content::Command>(msg.content);
  if (msg.is_group) {
    switch (ov.group_policy) {
      case types::GroupPolicy::All:
        co_return true;
      case types::GroupPolicy::MentionOnly: {
        auto it = msg.metadata.find(std::string(kMetaWasMentioned));
        const bool mentioned = it != msg.metadata.end() && it->second.is_boolean() && it->second.get<bool>();
        if (mentioned || is_command) co_return true;
        log()->debug("Ignoring group message on {} (group_policy=mention_only, not mentioned)", road.key);
        co_return false;
      }
      case types::GroupPolicy::CommandsOnly: {
        const auto* text = std::get_if<content::Text>(&msg.content);
        if (is_command || (text && text->text.starts_with('/'))) co_return true;
        log()->debug("Ignoring non-command group message on {} (group_policy=commands_only)", road.key);
        co_return false;
      }
      case types::GroupPolicy::Ignore:
        log()->debug("Ignoring group message on {} (group_policy=ignore)", road.key);
        co_return false;
    }
    co_return false;
  }
  switch (ov.dm_policy) {
    case types::DmPolicy::Respond:
      co_return true;
    case types::DmPolicy::AllowedOnly: {
      auto known = co_await road.ctx.handle->authorize_channel_user(road.key, road.user_id, "dm_allowed");
      if (known) co_return true;
      note_unknown_dm_sender(road.key);
      co_return false;
    }
    case types::DmPolicy::Ignore:
      log()->debug("Ignoring DM on {} (dm_policy=ignore)", road.key);
      co_return false;
  }
  co_return false;
}

// What goes to the agent: the agent input text, or the blocks of a downloaded image.
struct Payload {
  std::string text;
  std::optional<std::vector<ContentBlock>> blocks;
};

asio::awaitable<HandleResult<std::string>> send_payload(const Road& road, AgentId agent, const Payload& p) {
  if (p.blocks) co_return co_await road.ctx.handle->send_message_with_blocks(agent, *p.blocks);
  co_return co_await road.ctx.handle->send_message(agent, p.text);
}

asio::awaitable<std::optional<AgentId>> choose_agent(const Road& road) {
  const auto& sender = road.msg.sender;
  std::optional<std::string_view> user_key;
  if (sender.internal_user_id) user_key = *sender.internal_user_id;
  if (auto id = road.ctx.router->resolve(road.msg.channel, sender.platform_id, user_key)) co_return id;
  std::optional<AgentId> id;
  auto found = co_await road.ctx.handle->find_agent_by_name("assistant");
  if (found && *found) id = **found;
  if (!id) {
    auto listed = co_await road.ctx.handle->list_agents();
    if (listed && !listed->empty()) id = listed->front().first;
  }
  // The sender's next messages resolve to the same agent directly.
  if (id) road.ctx.router->set_user_default(sender.platform_id, *id);
  co_return id;
}

asio::awaitable<void> succeeded(const Road& road, AgentId agent, std::string reply) {
  co_await road.react(AgentPhase::Kind::Done);
  if (!reply.empty()) co_await road.answer(std::move(reply));
  co_await road.record(agent, true, std::nullopt);
}

asio::awaitable<void> failed(const Road& road, AgentId agent, const std::string& error, std::string_view what) {
  co_await road.react(AgentPhase::Kind::Error);
  log()->warn("{} for {}: {}", what, agent, error);
  std::string shown = sanitize_agent_error(error);
  if (!road.ctx.adapter->suppress_error_responses()) co_await road.answer(shown);
  co_await road.record(agent, false, std::move(shown));
}

asio::awaitable<void> single_agent(const Road& road, Payload payload) {
  auto agent = co_await choose_agent(road);
  if (!agent) {
    std::string none = fmt::format("No agents available. Start the dashboard at {} to create one.", kLocalDashboardUrl);
    co_await road.answer(std::move(none));
    co_return;
  }
  auto allowed = co_await road.ctx.handle->authorize_channel_user(road.key, road.user_id, "chat");
  if (!allowed) {
    std::string denied = "Access denied: " + allowed.error();
    co_await road.answer(std::move(denied));
    co_return;
  }
  if (!payload.blocks) {
    auto automatic = co_await road.ctx.handle->check_auto_reply(*agent, payload.text);
    if (automatic) {
      co_await road.answer(std::move(*automatic));
      co_await road.record(*agent, true, std::nullopt);
      co_return;
    }
    payload.text = agent_input_text(road.msg, payload.text);
  }
  auto typed = co_await road.ctx.adapter->send_typing(road.msg.sender);
  (void)typed;
  co_await road.react(AgentPhase::Kind::Queued);
  co_await road.react(AgentPhase::Kind::Thinking);
  HandleResult<std::string> result;
  {
    TypingTask typing = co_await road.start_typing();
    result = co_await send_payload(road, *agent, payload);
    typing.abort();
  }
  if (result) {
    co_await succeeded(road, *agent, std::move(*result));
    co_return;
  }
  auto renewed =
      co_await try_reresolution(result.error(), display_name(road.msg.channel), road.ctx.handle, road.ctx.router);
  if (!renewed) {
    co_await failed(road, *agent, result.error(), "Agent error");
    co_return;
  }
  {
    TypingTask typing = co_await road.start_typing();
    result = co_await send_payload(road, *renewed, payload);
    typing.abort();
  }
  if (result) {
    co_await succeeded(road, *renewed, std::move(*result));
  } else {
    co_await failed(road, *renewed, result.error(), "Agent error after re-resolution");
  }
}

using Targets = std::vector<std::pair<std::string, std::optional<AgentId>>>;

asio::awaitable<HandleResult<std::string>> ask_agent(std::shared_ptr<ChannelBridgeHandle> handle, AgentId agent,
                                                     std::string text) {
  co_return co_await handle->send_message(agent, std::move(text));
}

// The agents' answers, one line each in route order, sent as one reply.
asio::awaitable<void> broadcast(const Road& road, const Targets& targets, const std::string& text) {
  const auto& handle = road.ctx.handle;
  auto allowed = co_await handle->authorize_channel_user(road.key, road.user_id, "chat");
  if (!allowed) {
    std::string denied = "Access denied: " + allowed.error();
    co_await road.answer(std::move(denied));
    co_return;
  }
  auto typed = co_await road.ctx.adapter->send_typing(road.msg.sender);
  (void)typed;
  TypingTask typing = co_await road.start_typing();

  std::vector<std::string> lines;
  auto add_line = [&](const std::string& name, const HandleResult<std::string>& r) {
    if (r) {
      if (!r->empty()) lines.push_back(fmt::format("[{}]: {}", name, *r));
      return;
    }
    // The chat sees the short form; the log keeps the whole error.
    log()->warn("Broadcast agent error for {}: {}", name, r.error());
    lines.push_back(fmt::format("[{}]: Error: {}", name, sanitize_agent_error(r.error())));
  };
  if (road.ctx.router->broadcast_strategy() == types::BroadcastStrategy::Sequential) {
    for (const auto& [name, id] : targets) {
      if (!id) continue;
      auto answer = co_await handle->send_message(*id, text);
      add_line(name, answer);
    }
  } else {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, ask_agent(handle, AgentId{}, text), asio::deferred));
    std::vector<Op> ops;
    std::vector<const std::string*> names;
    for (const auto& [name, id] : targets) {
      if (!id) continue;
      names.push_back(&name);
      ops.push_back(asio::co_spawn(ex, ask_agent(handle, *id, text), asio::deferred));
    }
    if (!ops.empty()) {
      auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      // Start order, whatever finished first; a task that ended abnormally adds nothing.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!errors[i]) add_line(*names[i], results[i]);
      }
    }
  }
  typing.abort();
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += "\n\n";
    joined += line;
  }
  if (!joined.empty()) co_await road.answer(std::move(joined));
}

}  // namespace

asio::awaitable<void> dispatch_message(ChannelMessage message, DispatchContext ctx) {
  Road road{.msg = message, .ctx = ctx, .key = channel_key(message.channel), .user_id = {}, .reply = {}};
  road.user_id = std::string(sender_user_id(message));
  auto overrides = co_await ctx.handle->channel_overrides(road.key);
  road.reply.format = default_output_format(road.key);
  if (overrides) {
    if (overrides->output_format) road.reply.format = *overrides->output_format;
    road.reply.reactions = overrides->lifecycle_reactions;
    if (overrides->threading) road.reply.thread_id = message.thread_id;
    const bool admit = co_await admitted(road, *overrides);
    if (!admit) co_return;
    if (auto ok = ctx.rate_limiter.check(road.key, road.user_id, overrides->rate_limit_per_user); !ok) {
      co_await road.answer(ok.error());
      co_return;
    }
  }

  if (const auto* image = std::get_if<content::Image>(&message.content)) {
    const std::string url = co_await ctx.adapter->resolve_media_url(image->url);
    auto blocks = co_await download_image_to_blocks(url, image->caption, ctx.options.images);
    const bool has_image = std::ranges::any_of(
        blocks, [](const ContentBlock& b) { return b.get_if<types::ContentBlockAlternatives::Image>() != nullptr; });
    if (has_image) {
      Payload payload{.text = {}, .blocks = std::move(blocks)};
      co_await single_agent(road, std::move(payload));
      co_return;
    }
  }
  if (const auto* cmd = std::get_if<content::Command>(&message.content)) {
    CommandOrigin origin{message.channel, road.user_id};
    std::string reply = co_await handle_command(cmd->name, cmd->args, ctx.handle, ctx.router, message.sender, origin);
    co_await road.answer(std::move(reply));
    co_return;
  }
  std::string text = content_text_form(message.content);
  if (auto slash = split_slash_command(text); slash && is_channel_command(slash->name)) {
    CommandOrigin origin{message.channel, road.user_id};
    std::string reply = co_await handle_command(std::move(slash->name), std::move(slash->args), ctx.handle, ctx.router,
                                                message.sender, origin);
    co_await road.answer(std::move(reply));
    co_return;
  }
  if (ctx.router->has_broadcast(message.sender.platform_id)) {
    auto targets = ctx.router->resolve_broadcast(message.sender.platform_id);
    if (!targets.empty()) {
      co_await broadcast(road, targets, text);
      co_return;
    }
  }
  Payload payload{.text = std::move(text), .blocks = std::nullopt};
  co_await single_agent(road, std::move(payload));
}

}  // namespace kestovan::channels
