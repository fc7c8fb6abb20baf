// The Claude Code and Qwen Code command-line tools' output: the one JSON record of the "json"
// mode and each line of the "stream-json" mode. Whatever a tool prints reads or fails with a
// printable error, and the answer's text is stored with the session and read back unchanged.

#include "drivers/cli_common.hpp"
#include "reply_check.hpp"

namespace fuzz_cli_reply {

using namespace kestovan;
namespace cli = runtime::drivers::detail;

extern "C" int FUZZ_ENTRY(cli_reply)(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));
  fuzz::check_reply(cli::cli_json_response(text));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto ev = cli::read_cli_stream_event(std::string_view(text.data() + start, end - start));
    if (!ev) {
      fuzz::check_error_text(ev.error());
    } else {
      std::vector<types::ContentBlock> blocks;
      for (const auto* piece : {&ev->content, &ev->result})
        if (*piece) blocks.push_back(types::ContentBlock::Text{**piece, std::nullopt});
      if (ev->message_blocks)
        for (const auto& [type, block_text] : *ev->message_blocks)
          blocks.push_back(types::ContentBlock::Text{block_text, std::nullopt});
      fuzz::check_stored_whole(blocks);
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace fuzz_cli_reply
