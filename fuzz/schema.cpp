// Tool-schema clean-up of schemas that MCP servers and plugins send: any JSON gives an
// object schema, and inlined references keep the result in proportion to the input.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kestovan/types/tool.hpp"

namespace fuzz_schema {

using namespace kestovan;

extern "C" int FUZZ_ENTRY(schema)(const std::uint8_t* data, std::size_t size) {
  auto schema = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) return 0;
  auto cleaned = types::normalize_schema_recursive(schema);
  FUZZ_CHECK(cleaned.is_object(), cleaned.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Inlined references are copied within a budget of a few times the input and at most
  // about a megabyte; a result far past that fans out with the input's references.
  auto text = cleaned.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  FUZZ_CHECK(text.size() <= (std::size_t{3} << 19) + 64 * size, text.substr(0, 200));
  return 0;
}

}  // namespace fuzz_schema
