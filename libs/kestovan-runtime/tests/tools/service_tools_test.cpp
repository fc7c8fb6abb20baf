// The kernel-service tools' own logic, without a kernel: e-mail routing over scripted MCP
// servers, the clock's report under several time zones, and the workspace file MIME table.

#include "kestovan/runtime/tools/service_tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kestovan/runtime/tools/orchestration/orchestration_tools.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "support/async.hpp"
#include "support/scripted_mcp.hpp"
#include "support/temp_dir.hpp"
#include "tool_test_util.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
using test::ScriptedMcpConnection;

std::shared_ptr<McpConnectionList> mcp_list(const std::vector<std::shared_ptr<ScriptedMcpConnection>>& servers) {
  std::vector<std::shared_ptr<McpConnection>> all(servers.begin(), servers.end());
  return std::make_shared<McpConnectionList>(std::move(all));
}

class EmailToolsTest : public ::testing::Test {
 protected:
  test_util::IoThread io;
};

constexpr const char* kNoEmail =
    "No MCP email integration found. Configure an email channel or install an MCP email server.";

TEST_F(EmailToolsTest, TheServerIsChosenByNameAndHint) {
  struct Case {
    json provider;  // null: not given
    std::vector<std::string> servers;
    std::string called;  // server whose tool is called; empty: none
  };
  const Case cases[] = {
      {"OUTLOOK", {"github", "gmail", "Outlook-Work"}, "Outlook-Work"},
      {"yahoo", {"gmail", "Outlook-Work"}, "gmail"},
      {"", {"gmail", "Outlook-Work"}, "gmail"},
      {42, {"gmail", "Outlook-Work"}, "gmail"},
      {nullptr, {"gmail", "Outlook-Work"}, "gmail"},
      {nullptr, {"My-Email-Bridge"}, "My-Email-Bridge"},
      {nullptr, {"github", "slack", "hotmail", "mail"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<ScriptedMcpConnection>> servers;
    for (const auto& name : c.servers) servers.push_back(std::make_shared<ScriptedMcpConnection>(name));
    json input = {{"to", "ops-team"}, {"subject", "Hi"}, {"body", "text"}};
    if (!c.provider.is_null()) input["provider"] = c.provider;
    auto out = io.run(tool_email_send(input, mcp_list(servers)));
    std::size_t calls = 0;
    for (const auto& s : servers) {
      calls += s->calls().size();
      if (s->server_name() != c.called) continue;
      ASSERT_EQ(s->calls().size(), 1u);
      EXPECT_EQ(s->calls()[0].tool, c.called + "_send_email");
      EXPECT_EQ(s->calls()[0].arguments,
                (json{{"to", "ops-team"}, {"subject", "Hi"}, {"body", "text"}, {"cc", nullptr}, {"bcc", nullptr}}));
    }
    if (c.called.empty()) {
      EXPECT_EQ(calls, 0u);
      EXPECT_EQ(out.error(),
                "No MCP email integration found. Configure an email channel or install an MCP email server (e.g., "
                "Gmail, Outlook).");
    } else {
      EXPECT_EQ(calls, 1u);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(
          *out,
          json({{"method", "mcp"}, {"provider", c.called}, {"status", "sent"}, {"subject", "Hi"}, {"to", "ops-team"}})
              .dump());
    }
  }
}

TEST_F(EmailToolsTest, ArgumentsOfEachToolAndRequiredMembersFirst) {
  auto gmail = std::make_shared<ScriptedMcpConnection>("gmail");
  gmail->script("gmail_read_emails", std::string("3 messages"));
  gmail->script("gmail_create_draft", std::string("draft d-1 saved"));
  auto list = mcp_list({gmail});

  EXPECT_EQ(io.run(tool_email_read(json("not an object"), list)).value(), "3 messages");
  EXPECT_EQ(gmail->calls().back().arguments, (json{{"folder", "INBOX"},
                                                   {"from", nullptr},
                                                   {"limit", 10},
                                                   {"subject_contains", nullptr},
                                                   {"unread_only", true}}));
  for (const auto& [limit, sent] :
       std::vector<std::pair<json, json>>{{51, 50}, {0, 0}, {-5, 10}, {5.5, 10}, {5.0, 10}, {"5", 10}}) {
    ASSERT_TRUE(io.run(tool_email_read(json{{"limit", limit}, {"unread_only", "no"}}, list)));
    EXPECT_EQ(gmail->calls().back().arguments["limit"], sent) << limit;
    EXPECT_EQ(gmail->calls().back().arguments["unread_only"], true);
  }
  ASSERT_TRUE(io.run(tool_email_search(json{{"query", ""}, {"limit", 101}}, list)));
  EXPECT_EQ(gmail->calls().back().tool, "gmail_search_emails");
  EXPECT_EQ(gmail->calls().back().arguments, (json{{"folder", nullptr}, {"limit", 100}, {"query", ""}}));

  auto reply = io.run(tool_email_reply(json{{"message_id", "m-17"}, {"body", "ok"}, {"reply_all", "true"}}, list));
  EXPECT_EQ(reply.value(),
            R"({"message_id":"m-17","method":"mcp","provider":"gmail","reply_all":false,"status":"sent"})");
  EXPECT_EQ(gmail->calls().back().arguments, (json{{"message_id", "m-17"}, {"body", "ok"}, {"reply_all", false}}));

  EXPECT_EQ(io.run(tool_email_draft(json{{"to", "a"}, {"subject", ""}, {"body", "b"}}, list)).value(),
            "draft d-1 saved");
  EXPECT_EQ(gmail->calls().back().arguments,
            (json{{"to", "a"}, {"subject", ""}, {"body", "b"}, {"draft_id", nullptr}}));

  // Missing members are reported before any routing, even with no MCP list at all.
  const std::size_t before = gmail->calls().size();
  EXPECT_EQ(io.run(tool_email_send(json{{"to", "a"}, {"subject", "s"}}, nullptr)).error(), "Missing 'body' parameter");
  EXPECT_EQ(io.run(tool_email_send(json{{"to", json::array({"a"})}}, list)).error(), "Missing 'to' parameter");
  EXPECT_EQ(io.run(tool_email_search(json::array(), nullptr)).error(), "Missing 'query' parameter");
  EXPECT_EQ(io.run(tool_email_reply(json::object(), list)).error(), "Missing 'message_id' parameter");
  EXPECT_EQ(gmail->calls().size(), before);
  EXPECT_EQ(io.run(tool_email_read(json::object(), nullptr)).error(), kNoEmail);
  EXPECT_EQ(io.run(tool_email_draft(json{{"to", "a"}, {"subject", "s"}, {"body", "b"}}, nullptr)).error(),
            "Draft creation requires an MCP email integration (Gmail, Outlook). Raw IMAP does not support drafts "
            "reliably.");
}

TEST_F(EmailToolsTest, AFailedOrRefusedCallIsNeverReportedAsSent) {
  auto gmail = std::make_shared<ScriptedMcpConnection>("gmail");
  // The client reports a result the server flags as an error as a failure.
  gmail->script("gmail_send_email", std::unexpected(std::string("mailbox full")));
  gmail->script("gmail_read_emails", std::unexpected(std::string("MCP tool call timed out after 1s (server=gmail)")));
  gmail->script("gmail_create_draft", std::unexpected(std::string("quota")));
  auto list = mcp_list({gmail});
  EXPECT_EQ(io.run(tool_email_send(json{{"to", "a"}, {"subject", "s"}, {"body", "b"}}, list)).error(),
            "MCP email send failed: mailbox full");
  EXPECT_EQ(io.run(tool_email_read(json::object(), list)).error(),
            "MCP email read failed: MCP tool call timed out after 1s (server=gmail)");
  EXPECT_EQ(io.run(tool_email_draft(json{{"to", "a"}, {"subject", "s"}, {"body", "b"}}, list)).error(),
            "MCP draft creation failed: quota");
}

TEST_F(EmailToolsTest, AnotherMcpCallProceedsWhileASlowEmailCallRuns) {
  auto gmail = std::make_shared<ScriptedMcpConnection>("gmail");
  auto github = std::make_shared<ScriptedMcpConnection>("github");
  auto list = mcp_list({gmail, github});
  gmail->hold();
  auto slow = kestovan::test::spawn_future(io.context(), tool_email_read(json::object(), list));
  ASSERT_TRUE(gmail->wait_for_calls(1));
  // The e-mail call is in flight; the list is free for the next caller.
  EXPECT_EQ(io.run(dispatch_mcp_tool_by_name("mcp_github_issues", json::object(), list)).value(), "ok from github");
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gmail->release();
  EXPECT_EQ(slow.get().value(), "ok from gmail");
}

// ---- the clock ----

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemTime, ReportsTheLocalZoneAndUtc) {
  const RE2 rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?[+-]\d{2}:\d{2})");
  struct ZoneCase {
    const char* zone;
    std::vector<std::string> offsets;  // either, by the season
  };
  const ZoneCase zones[] = {
      {"UTC", {"+00:00"}}, {"Asia/Kathmandu", {"+05:45"}}, {"America/St_Johns", {"-03:30", "-02:30"}}};
  for (const auto& z : zones) {
    ZoneGuard guard(z.zone);
    const json report = json::parse(tool_system_time());
    ASSERT_EQ(report.size(), 8u) << report.dump();
    const std::string offset = report["timezone"];
    EXPECT_NE(std::find(z.offsets.begin(), z.offsets.end(), offset), z.offsets.end()) << z.zone << " " << offset;
    EXPECT_EQ(report["utc_offset"], offset);
    const std::string local = report["local"], utc = report["utc"];
    EXPECT_TRUE(RE2::FullMatch(local, rfc3339)) << local;
    EXPECT_TRUE(RE2::FullMatch(utc, rfc3339)) << utc;
    EXPECT_TRUE(local.ends_with(offset)) << local;
    EXPECT_TRUE(utc.ends_with("+00:00")) << utc;
    EXPECT_EQ(report["date"], local.substr(0, 10));
    EXPECT_EQ(report["time"], local.substr(11, 8));
    const auto epoch = report["unix_epoch"].get<std::int64_t>();
    EXPECT_EQ(base::Timestamp::parse_rfc3339(utc)->unix_seconds(), epoch);
    EXPECT_EQ(base::Timestamp::parse_rfc3339(local)->unix_seconds(), epoch);
    EXPECT_TRUE(report["day_of_week"].get<std::string>().ends_with("day"));
  }
}

TEST(ChannelFiles, MimeTypeByTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/report.PDF", "application/pdf"},
      {"b.tar.gz", "application/gzip"},
      {"sheet.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"p.jpeg", "image/jpeg"},
      {"index.html", "application/octet-stream"},
      {"notes.md", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"data.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

TEST(ServiceToolRouting, EveryToolHasABodyInThisBuild) {
  test_util::IoThread io;
  const char* names[] = {"schedule_create",
                         "schedule_action_create",
                         "schedule_list",
                         "schedule_delete",
                         "cron_create",
                         "cron_list",
                         "cron_cancel",
                         "task_post",
                         "task_claim",
                         "task_complete",
                         "task_list",
                         "memory_store",
                         "memory_recall",
                         "memory_list",
                         "event_publish",
                         "knowledge_add_entity",
                         "knowledge_add_relation",
                         "knowledge_query",
                         "hand_list",
                         "hand_activate",
                         "hand_status",
                         "hand_deactivate",
                         "channel_send",
                         "channel_stream"};
  const DispatchContext none;
  for (const char* name : names) {
    auto out = io.run(dispatch_tool_by_name(builtin_routing_table(), name, json::object(), none));
    // Without a kernel each answers the no-kernel text (schedule_action_create and
    // schedule_delete check their own member first).
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error() == kNoKernelText || out.error().starts_with("schedule_action_create: ") ||
                out.error().starts_with("Missing 'job_id' or 'id'"))
        << name << ": " << out.error();
  }
  EXPECT_EQ(io.run(dispatch_tool_by_name(builtin_routing_table(), "channels_list", json::object(), none)).value(),
            kNoKernelText);
  EXPECT_TRUE(json::parse(io.run(dispatch_tool_by_name(builtin_routing_table(), "system_time", json(), none)).value())
                  .contains("unix_epoch"));
  for (const char* name : {"email_send", "email_read", "email_search", "email_reply", "email_draft"}) {
    auto out = io.run(dispatch_tool_by_name(builtin_routing_table(), name, json::object(), none));
    EXPECT_TRUE(out.error().starts_with("Missing '") || out.error().find("MCP email integration") != std::string::npos)
        << name << ": " << out.error();
  }
}

}  // namespace
}  // namespace kestovan::runtime::tools
