// Gemini and Vertex AI answers: a whole body, and each data line of a stream, read in both
// flavours. Whatever the provider sends reads or fails with a printable error, and the function
// calls that read are stored with the session and read back unchanged.

#include "drivers/gemini_wire.hpp"
#include "reply_check.hpp"

namespace fuzz_gemini_reply {

using namespace kestovan;
using runtime::drivers::detail::GeminiFlavor;
using runtime::drivers::detail::GeminiPart;

namespace {

void check_answer(const std::string& text, GeminiFlavor flavor) {
  auto answer = runtime::drivers::detail::read_gemini_body(text, flavor);
  if (!answer) {
    fuzz::check_error_text(answer.error().to_string());
    return;
  }
  std::vector<types::ContentBlock> blocks;
  for (const auto& cand : answer->candidates)
    for (const auto& p : cand.parts) {
      if (p.kind == GeminiPart::Kind::FunctionCall) {
        std::optional<nlohmann::json> meta;
        if (p.signature) meta = nlohmann::json{{"thought_signature", *p.signature}};
        blocks.push_back(types::ContentBlock::ToolUse{"call_1", p.name, p.args, meta});
      } else if (p.kind == GeminiPart::Kind::Text) {
        blocks.push_back(types::ContentBlock::Text{p.text, std::nullopt});
      }
    }
  fuzz::check_stored_whole(blocks);
}

}  // namespace

extern "C" int FUZZ_ENTRY(gemini_reply)(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));
  for (auto flavor : {GeminiFlavor::Gemini, GeminiFlavor::Vertex}) {
    check_answer(text, flavor);
    // A stream's data lines are read one by one, each as an answer of its own.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (line.starts_with("data:")) check_answer(std::string(line.substr(5)), flavor);
      start = end + 1;
    }
  }
  return 0;
}

}  // namespace fuzz_gemini_reply
