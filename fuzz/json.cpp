// JSON reader: any input either reads or fails with a printable message; what reads is
// written compact and indented and reads back to the same value, in JSON and in MessagePack.

#include "fuzz_check.hpp"

namespace fuzz_json {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(json)(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto v = base::parse_json(text);
  if (!v) {
    fuzz::check_error_text(v.error());
    return 0;
  }
  for (int indent : {-1, 2}) {
    auto out = base::emit_json(*v, indent);
    const std::string* emitted = fuzz::text_of(out);
    FUZZ_CHECK(emitted != nullptr, text);
    auto again = base::parse_json(*emitted);
    FUZZ_CHECK(again.has_value(), *emitted);
    FUZZ_CHECK(fuzz::same_value(*v, *again), *emitted);
  }
  auto packed = base::emit_msgpack(*v);
  auto unpacked = base::parse_msgpack(packed);
  FUZZ_CHECK(unpacked.has_value(), text);
  FUZZ_CHECK(fuzz::same_value(*v, *unpacked), text);
  return 0;
}

}  // namespace fuzz_json
