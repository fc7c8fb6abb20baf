// TOML reader: any input either reads or fails with a printable message; a document that
// reads is written back and reads to the same value.

#include "fuzz_check.hpp"

namespace fuzz_toml {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(toml)(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto v = base::parse_toml(text);
  if (!v) {
    fuzz::check_error_text(v.error());
    return 0;
  }
  auto out = base::emit_toml(*v);
  FUZZ_CHECK(out.has_value(), out ? text : out.error());
  auto again = base::parse_toml(*out);
  FUZZ_CHECK(again.has_value(), again ? *out : again.error().to_string() + "\n" + *out);
  FUZZ_CHECK(fuzz::same_value(*v, *again, /*any_order=*/true), *out);
  return 0;
}

}  // namespace fuzz_toml
