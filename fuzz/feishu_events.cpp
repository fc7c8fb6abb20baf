// Feishu events, however shaped: the event parser gives messages of its channel with text or
// command content and never throws; the encrypted form either opens to JSON or fails with a
// readable error, and a sealed event opens to itself.

#include <nlohmann/json.hpp>

#include "adapters/feishu/feishu_events.hpp"
#include "fuzz_check.hpp"

namespace fuzz_feishu_events {

using namespace kestovan;
using namespace kestovan::channels;

extern "C" int FUZZ_ENTRY(feishu_events)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto opened = feishu::decrypt_event(text, "fuzz-key");
  if (!opened) FUZZ_CHECK(!opened.error().empty(), text);
  auto event = nlohmann::json::parse(text, nullptr, false);
  if (event.is_discarded()) return 0;
  for (const auto& bots : {std::vector<std::string>{}, std::vector<std::string>{"", "Bot"}}) {
    if (auto m = feishu::parse_event(event, bots, "feishu")) {
      FUZZ_CHECK(m->channel == ChannelType::custom("feishu"), text);
      FUZZ_CHECK(std::holds_alternative<content::Text>(m->content) ||
                     std::holds_alternative<content::Command>(m->content),
                 text);
    }
  }
  (void)feishu::extract_text_from_post(event);
  const std::string plain = event.dump();
  auto round = feishu::decrypt_event(feishu::encrypt_event(plain, "fuzz-key", "0123456789abcdef"), "fuzz-key");
  FUZZ_CHECK(round.has_value() && *round == event, text);
  return 0;
}

}  // namespace fuzz_feishu_events
