// Feishu's long-connection frames: any bytes either decode with a readable error or give a
// frame that encodes and decodes back to itself; split payload headers never grow the part
// buffer past its bounds.

#include "adapters/feishu/feishu_frame.hpp"
#include "fuzz_check.hpp"

namespace fuzz_feishu_frames {

using namespace kestovan;
using namespace kestovan::channels::feishu;

extern "C" int FUZZ_ENTRY(feishu_frames)(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto frame = decode_frame(bytes);
  if (!frame) {
    FUZZ_CHECK(!frame.error().empty(), bytes);
    return 0;
  }
  const std::string again = encode_frame(*frame);
  auto back = decode_frame(again);
  FUZZ_CHECK(back.has_value() && *back == *frame, bytes);
  (void)parse_pong_interval(*frame);
  auto ack = decode_frame(encode_frame(build_ack_frame(*frame, 200)));
  FUZZ_CHECK(ack.has_value() && ack->headers == frame->headers, bytes);
  PartBuffer buffer;
  for (int i = 0; i < 3; ++i) {
    auto whole = combine_payload(frame->headers, frame->payload.value_or("p"), buffer);
    if (whole) FUZZ_CHECK(whole->size() <= PartBuffer::kMaxBytes * PartBuffer::kMaxParts, bytes);
  }
  FUZZ_CHECK(buffer.entries.size() <= PartBuffer::kMaxPayloads && buffer.bytes <= 2 * PartBuffer::kMaxBytes, bytes);
  return 0;
}

}  // namespace fuzz_feishu_frames
