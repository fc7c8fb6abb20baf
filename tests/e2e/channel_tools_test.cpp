// An agent of the real daemon schedules a job and posts to an IRC channel within one streamed
// turn: the job outlives a restart, the line reaches a person in the channel (ngircd on
// loopback) and both tool results come back in the turn's stream.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_daemon.hpp"
#include "support/chat_servers.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;

// A person in #room: prints "ready" once it and the bot are both in the channel, then the first
// channel line holding the expected text; gives up after 60 seconds.
constexpr const char* kListener = R"(import socket, sys, time
port, bot, expected = int(sys.argv[1]), sys.argv[2].lower(), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(1)
s.sendall(b"NICK alice\r\nUSER alice 0 * :alice\r\n")
buf, joined, bot_in, ready = b"", False, False, False
deadline = time.time() + 60
while time.time() < deadline:
    if joined and not bot_in:
        s.sendall(b"NAMES #room\r\n")
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    if not data:
        break
    buf += data
    while b"\r\n" in buf:
        raw, buf = buf.split(b"\r\n", 1)
        line = raw.decode("utf-8", "replace")
        parts = line.split(" ")
        if parts[0] == "PING":
            s.sendall(("PONG " + " ".join(parts[1:]) + "\r\n").encode())
        elif len(parts) > 1 and parts[1] == "001":
            s.sendall(b"JOIN #room\r\n")
        elif len(parts) > 1 and parts[1] == "353":
            names = [n.lstrip("@+").lower() for n in line.split(" :", 1)[-1].split()]
            bot_in = bot_in or bot in names
        elif len(parts) > 1 and parts[1] == "366":
            joined = True
        elif len(parts) > 2 and parts[1] == "JOIN" and parts[0][1:].split("!")[0].lower() == bot:
            bot_in = True
        elif " PRIVMSG #room :" in line and expected in line:
            print(line.split(" PRIVMSG #room :", 1)[1], flush=True)
            sys.exit(0)
        if joined and bot_in and not ready:
            ready = True
            print("ready", flush=True)
    if not (joined and bot_in):
        time.sleep(0.2)
sys.exit(1)
)";

std::string next_line(FILE* p) {
  char buf[1024];
  if (!std::fgets(buf, sizeof buf, p)) return {};
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The results of the stream's tool_result events, by tool name.
std::map<std::string, Json> streamed_tool_results(const std::string& body) {
  std::map<std::string, Json> out;
  std::istringstream in(body);
  std::string line;
  bool result = false;
  while (std::getline(in, line)) {
    if (line.starts_with("event: ")) result = line == "event: tool_result";
    if (result && line.starts_with("data: ")) {
      auto frame = Json::parse(line.substr(6));
      out[frame["tool"].get<std::string>()] = frame;
    }
  }
  return out;
}

TEST(ChannelToolsDaemon, AScheduledJobAndAChannelLineFromOneStreamedTurn) {
  test::FakeProvider provider;
  test::TempDir dir;
  auto cert = test::make_test_certificate(dir.path());
  test::IrcServer irc(dir.path(), cert);
  ASSERT_TRUE(irc.ready());
  const std::string config = fake_model_config(provider) +
                             "\n[channels.irc]\nserver = \"127.0.0.1\"\nport = " + std::to_string(irc.plain_port()) +
                             "\nnick = \"kbot\"\nchannels = [\"#room\"]\ndefault_agent = \"assistant\"\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}}, config);
  ASSERT_NE(d.port, 0) << d.daemon->log();

  const auto script = dir.path() / "listener.py";
  std::ofstream(script) << kListener;
  const std::string cmd =
      "/usr/bin/python3 '" + script.string() + "' " + std::to_string(irc.plain_port()) + " kbot 'deploy finished'";
  FILE* listener = ::popen(cmd.c_str(), "r");
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(next_line(listener), "ready") << d.daemon->log();

  const std::string manifest = "name = \"reporter\"\n[capabilities]\ntools = [\"schedule_create\", \"channel_send\"]\n";
  auto made = d.send("POST", "/api/agents", Json{{"manifest_toml", manifest}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body << d.daemon->log();
  const std::string agent = Json::parse(made.body)["agent_id"];

  provider.push(test::FakeReply::tool_call("schedule_create",
                                           {{"description", "Nightly deploy report"}, {"schedule", "daily at 9am"}}));
  provider.push(test::FakeReply::tool_call(
      "channel_send", {{"channel", "IRC"}, {"recipient", "#room"}, {"message", "deploy finished"}}, "call_2"));
  provider.push(test::FakeReply::text("Scheduled and announced."));
  auto streamed = d.send(
      "POST", "/api/agents/" + agent + "/message/stream",
      R"({"message":"please schedule the nightly deploy report every day at nine and tell the room that the deploy finished"})");
  ASSERT_EQ(streamed.status, 200u) << streamed.body << d.daemon->log();

  const std::string heard = next_line(listener);
  ::pclose(listener);
  EXPECT_EQ(heard, "deploy finished") << d.daemon->log();

  const auto results = streamed_tool_results(streamed.body);
  ASSERT_EQ(results.count("schedule_create"), 1u) << streamed.body;
  ASSERT_EQ(results.count("channel_send"), 1u) << streamed.body;
  EXPECT_EQ(results.at("schedule_create")["is_error"], false) << streamed.body;
  const Json created = Json::parse(results.at("schedule_create")["result"].get<std::string>());
  EXPECT_EQ(created["status"], "created");
  EXPECT_EQ(results.at("channel_send")["result"], "Message sent to #room via irc") << streamed.body;
  EXPECT_NE(streamed.body.find("event: done\n"), std::string::npos) << streamed.body;

  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  d.restart("daemon-2.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_TRUE(d.daemon->wait_for_log("Loaded 1 cron job(s) from disk")) << d.daemon->log();
  std::ifstream in(d.root.path() / "home" / "cron_jobs.json");
  const Json jobs = Json::parse(in);
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  const Json& job = jobs[0]["job"];
  EXPECT_EQ(job["id"], created["job_id"]);
  EXPECT_EQ(job["agent_id"], agent);
  EXPECT_EQ(job["name"], "Nightly-deploy-report");
  EXPECT_EQ(job["schedule"]["expr"], "0 9 * * *");
  EXPECT_EQ(job["action"]["message"], "[Scheduled] Nightly deploy report");
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
