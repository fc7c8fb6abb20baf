// MessagePack reader: any input either reads or fails, without exceptions or allocations
// beyond what the input can fill; what reads writes back to the same value, and the text
// forms stay in proportion to the input, TOML that is written reading back.

#include "fuzz_check.hpp"

namespace fuzz_msgpack {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(msgpack)(const std::uint8_t* data, std::size_t size) {
  auto v = base::parse_msgpack(std::span<const std::uint8_t>(data, size));
  if (!v) {
    fuzz::check_error_text(v.error());
    return 0;
  }
  auto packed = base::emit_msgpack(*v);
  auto again = base::parse_msgpack(packed);
  FUZZ_CHECK(again.has_value(), again ? "" : again.error().to_string());
  FUZZ_CHECK(fuzz::same_value(*v, *again), "");

  // Each input byte stands for at most a few characters of JSON ("255," for a binary byte,
  // "\u0000" for a control character, a float's shortest digits): far below this bound.
  const std::size_t bound = 16 * size + 64;
  auto json = base::emit_json(*v);
  if (const std::string* j = fuzz::text_of(json)) FUZZ_CHECK(j->size() <= bound, j->substr(0, 200));

  auto toml = base::emit_toml(*v);
  if (toml) {
    FUZZ_CHECK(toml->size() <= bound, toml->substr(0, 200));
    auto read = base::parse_toml(*toml);
    FUZZ_CHECK(read.has_value(), read ? "" : read.error().to_string() + "\n" + *toml);
  }
  return 0;
}

}  // namespace fuzz_msgpack
