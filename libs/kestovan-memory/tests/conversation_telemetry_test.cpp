#include "kestovan/memory/conversation_telemetry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::memory {
namespace {

struct Row {
  std::string status;
  std::optional<std::string> finished_at, outcome, error, excerpt, channel;
};

Row read_run(const std::filesystem::path& db, const base::Uuid& id) {
  auto c = base::SqliteConnection::open(db.string());
  auto st = (*c)->prepare(
      "SELECT status, finished_at, outcome_json, error_text, user_message_excerpt, channel_hint "
      "FROM conversation_runs WHERE run_id = ?1");
  EXPECT_TRUE(st->bind_text(1, id.to_string()));
  EXPECT_TRUE(*st->step());
  Row r;
  r.status = *st->column_text_strict(0);
  r.finished_at = *st->column_optional_text(1);
  r.outcome = *st->column_optional_text(2);
  r.error = *st->column_optional_text(3);
  r.excerpt = *st->column_optional_text(4);
  r.channel = *st->column_optional_text(5);
  return r;
}

TEST(ConversationTelemetry, RunLifecycleAndFailureClose) {
  test::TempDir dir;
  const auto db = dir / "nested" / "conversation_telemetry.sqlite3";
  auto writer = ConversationTelemetryWriter::open(db, 0);
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_EQ((*writer)->max_event_payload_bytes(), 1024u);
  auto turn = ConversationTelemetryTurn::begin(*writer, "agent", "session", "name", "h\xc3\xa9llo", std::nullopt, true);
  ASSERT_TRUE(turn);
  Row r = read_run(db, (*turn)->run_id());
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.excerpt, "redacted:chars=5");
  EXPECT_FALSE(r.channel);

  (*turn)->event("turn_start", {{"a", 1}});
  (*turn)->finish_ok({{"ok", true}});
  r = read_run(db, (*turn)->run_id());
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.outcome, R"({"ok":true})");

  const std::string error_text = "bad \"quote\"\nline " + std::string(5000, 'e');
  (*turn)->finish_err(error_text);
  r = read_run(db, (*turn)->run_id());
  EXPECT_EQ(r.status, "error");
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error, error_text);
  ASSERT_TRUE(r.finished_at);
  EXPECT_EQ(r.finished_at->size(), 24u);
  EXPECT_EQ(r.finished_at->back(), 'Z');
  EXPECT_EQ((*r.finished_at)[19], '.');
}

TEST(ConversationTelemetry, ExcerptAndPayloadLimits) {
  test::TempDir dir;
  auto writer = ConversationTelemetryWriter::open(dir / "t.sqlite3", 1024);
  ASSERT_TRUE(writer);
  std::string long_msg;
  for (int i = 0; i < 4097; ++i) long_msg += "\xc3\xa9";
  auto turn = ConversationTelemetryTurn::begin(*writer, "a", "s", "n", long_msg, "web", false);
  ASSERT_TRUE(turn);
  Row r = read_run(dir / "t.sqlite3", (*turn)->run_id());
  EXPECT_EQ(base::utf8::char_count(*r.excerpt), 4097u);
  EXPECT_TRUE(r.excerpt->ends_with("\xE2\x80\xA6"));

  std::string exact(1022, 'x');  // "\"" + 1022 + "\"" = 1024 bytes
  EXPECT_EQ(json_value_to_sqlite_text(exact, 1024).size(), 1024u);
  auto cut = json_value_to_sqlite_text(std::string(1023, 'x'), 1024);
  EXPECT_EQ(cut.size(), 974u);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6<truncated>"));
  nlohmann::json deep = 1;
  for (int i = 0; i < 48; ++i) deep = nlohmann::json::array({deep});
  EXPECT_EQ(json_value_to_sqlite_text(deep, std::nullopt),
            R"({"truncation":"json_depth_exceeded","max_depth_allowed":48})");
}

}  // namespace
}  // namespace kestovan::memory
