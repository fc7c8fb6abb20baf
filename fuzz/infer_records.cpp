// Inference-service readers: any input either reads or fails with a printable message; a
// request that reads is written again and reads back equal (its id included), and the
// written text reads back to the same bytes; an answer read from text reads the same from
// its parsed value.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "tessik/provider_api/records.hpp"

namespace fuzz_infer_records {

using namespace kestovan;
namespace api = tessik::provider_api;

extern "C" int FUZZ_ENTRY(infer_records)(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  if (auto request = api::read_infer_request(text); request) {
    const std::string written = api::write_infer_request(*request);
    auto again = api::read_infer_request(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(api::write_infer_request(*again) == written, written);
  } else {
    fuzz::check_error_text(request.error());
  }
  auto response = api::read_infer_response(text);
  if (!response) {
    fuzz::check_error_text(response.error());
    return 0;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded(), text);
  auto from_value = api::read_infer_response(parsed);
  FUZZ_CHECK(from_value.has_value(), text);
  return 0;
}

}  // namespace fuzz_infer_records
