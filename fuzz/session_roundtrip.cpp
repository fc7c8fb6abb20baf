// The session store's message lists. A list given as JSON (the first byte 'j' picks this) is
// stored and reads back equal, or, where a message holds a value nested past the bound, reads
// back with the marker in that message's place only. Any stored bytes (otherwise) load or fail
// with a printable error, never crash, and what loads is stored again and reads back the same.

#include "fuzz_check.hpp"
#include "kestovan/memory/session.hpp"

namespace fuzz_session_roundtrip {

using namespace kestovan;

namespace {

bool is_marker(const types::Message& m) {
  return m.content.text() && *m.content.text() == memory::kUnreadableMessageMarker;
}

void check_stores_back(const std::vector<types::Message>& messages) {
  auto blob = memory::encode_messages(messages);
  auto back = memory::decode_messages(blob);
  FUZZ_CHECK(back.has_value(), back ? "" : back.error());
  FUZZ_CHECK(back->size() == messages.size(), "");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // JSON values compare NaN unequal to itself: such a message is compared by its bytes below.
    const bool same =
        (*back)[i] == messages[i] || memory::encode_messages({(*back)[i]}) == memory::encode_messages({messages[i]});
    FUZZ_CHECK(same || (is_marker((*back)[i]) && (*back)[i].role == messages[i].role), base::to_json(messages[i]));
  }
  // What was read back is stored as the same bytes again.
  FUZZ_CHECK(memory::encode_messages(*back) == blob, "");
}

}  // namespace

extern "C" int FUZZ_ENTRY(session_roundtrip)(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'j') {
    auto messages = base::from_json<std::vector<types::Message>>(fuzz::as_text(data + 1, size - 1));
    if (!messages) {
      fuzz::check_error_text(messages.error());
      return 0;
    }
    check_stores_back(*messages);
    return 0;
  }
  auto loaded = memory::decode_messages_tolerant(std::span<const std::uint8_t>(data, size));
  if (!loaded) {
    fuzz::check_error_text(loaded.error());
    return 0;
  }
  fuzz::check_error_text(loaded->first_error);
  check_stores_back(loaded->messages);
  return 0;
}

}  // namespace fuzz_session_roundtrip
