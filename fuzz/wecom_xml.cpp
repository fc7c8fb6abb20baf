// WeCom's callback bodies: the XML field reader and the whole POST decoding (signature,
// decryption, inner XML) never fail without a readable error, and a message encrypted the
// platform's way decrypts to itself. The first byte picks the mode: even bytes feed the
// rest as a body, odd ones as a message to encrypt and read back.

#include "adapters/wecom/wecom_crypto.hpp"
#include "fuzz_check.hpp"

namespace fuzz_wecom_xml {

using namespace kestovan;
using namespace kestovan::channels;

namespace {
const std::string kKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDU";
}

extern "C" int FUZZ_ENTRY(wecom_xml)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto fields = parse_wecom_xml_fields(text);
    if (!fields) fuzz::check_error_text(fields.error());
    const WeComQuery query = {{"timestamp", "1"}, {"nonce", "n"}, {"msg_signature", "x"}};
    auto decoded = decode_wecom_post_body(std::string("tok"), kKey, query, text);
    if (!decoded) FUZZ_CHECK(!decoded.error().empty(), text);
    auto payload = decode_wecom_payload(kKey, text);
    if (!payload) FUZZ_CHECK(!payload.error().empty(), text);
    return 0;
  }
  if (!base::utf8::is_valid(text)) return 0;
  const std::string sealed = encode_wecom_payload(kKey, text, "corp");
  auto opened = decode_wecom_payload(kKey, sealed);
  FUZZ_CHECK(opened.has_value(), text);
  FUZZ_CHECK(*opened == text, text);
  return 0;
}

}  // namespace fuzz_wecom_xml
