// The JSON callbacks of the webhook chat platforms: whatever JSON arrives, each platform's
// reader gives messages of its own channel with content it can carry, and never throws.

#include <nlohmann/json.hpp>

#include "adapters/flock/flock_adapter.hpp"
#include "adapters/line/line_adapter.hpp"
#include "adapters/messenger/messenger_adapter.hpp"
#include "adapters/pumble/pumble_adapter.hpp"
#include "adapters/viber/viber_adapter.hpp"
#include "fuzz_check.hpp"

namespace fuzz_hook_events {

using namespace kestovan;
using namespace kestovan::channels;

namespace {

void check(const ChannelMessage& m, const char* platform, std::string_view input) {
  FUZZ_CHECK(m.channel == ChannelType::custom(platform), input);
  FUZZ_CHECK(std::holds_alternative<content::Text>(m.content) || std::holds_alternative<content::Command>(m.content),
             input);
  FUZZ_CHECK(!m.target_agent.has_value(), input);
}

}  // namespace

extern "C" int FUZZ_ENTRY(hook_events)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  for (const auto& m : line_messages(body)) check(m, "line", text);
  for (const auto& m : messenger_messages(body)) check(m, "messenger", text);
  if (auto m = parse_viber_event(body)) check(*m, "viber", text);
  if (auto m = pumble_message(body, "BOT")) check(*m, "pumble", text);
  if (auto m = flock_message(body, "u:bot")) check(*m, "flock", text);
  return 0;
}

}  // namespace fuzz_hook_events
