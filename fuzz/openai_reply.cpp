// OpenAI chat-completions answers (also the Copilot driver's): the whole body and the SSE
// stream. Whatever the provider sends reads or fails with a printable error, and what reads is
// stored with the session and read back unchanged, however the stream is cut.

#include "drivers/openai_wire.hpp"
#include "reply_check.hpp"

namespace fuzz_openai_reply {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(openai_reply)(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::as_text(data, size);
  fuzz::check_reply(runtime::drivers::detail::parse_openai_completion(std::string(input)));
  fuzz::check_stream<runtime::drivers::detail::OpenAIStreamReader>(input);
  return 0;
}

}  // namespace fuzz_openai_reply
