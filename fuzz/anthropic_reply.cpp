// Anthropic Messages answers: the whole body and the event stream. Whatever the provider sends
// reads or fails with a printable error, and what reads is stored with the session and read
// back unchanged, however the stream is cut.

#include "drivers/anthropic_wire.hpp"
#include "reply_check.hpp"

namespace fuzz_anthropic_reply {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(anthropic_reply)(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::as_text(data, size);
  fuzz::check_reply(runtime::drivers::detail::parse_anthropic_answer(std::string(input)));
  fuzz::check_stream<runtime::drivers::detail::AnthropicStreamReader>(input);
  return 0;
}

}  // namespace fuzz_anthropic_reply
