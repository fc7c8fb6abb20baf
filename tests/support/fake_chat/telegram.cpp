#include "support/fake_chat/telegram.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace kestovan::test {

using nlohmann::json;

struct FakeTelegram::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json> updates;
  std::int64_t next_id = 100;
  std::map<std::string, std::pair<std::string, std::string>> files;  // id -> (path, bytes)
  std::function<bool(std::string_view, const json&)> refuse;
  std::chrono::milliseconds long_poll{200};
  bool closing = false;
};

namespace {

ScriptedResponse ok(json result) { return ScriptedResponse::json(200, json{{"ok", true}, {"result", result}}.dump()); }
ScriptedResponse refused(unsigned status, std::string description) {
  return ScriptedResponse::json(status,
                                json{{"ok", false}, {"error_code", status}, {"description", description}}.dump());
}

// The text fields of a multipart body, by name; file parts by their file name.
json multipart_fields(const RecordedRequest& r) {
  json out = json::object();
  auto ct = r.header("Content-Type").value_or("");
  auto at = ct.find("boundary=");
  if (at == std::string::npos) return out;
  const std::string boundary = "--" + ct.substr(at + 9);
  std::size_t pos = 0;
  while ((pos = r.body.find(boundary, pos)) != std::string::npos) {
    pos += boundary.size();
    auto head_end = r.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = r.body.substr(pos, head_end - pos);
    auto next = r.body.find("\r\n" + boundary, head_end);
    if (next == std::string::npos) break;
    std::string value = r.body.substr(head_end + 4, next - head_end - 4);
    auto name_at = head.find("name=\"");
    if (name_at != std::string::npos) {
      auto name = head.substr(name_at + 6, head.find('"', name_at + 6) - name_at - 6);
      if (auto fn = head.find("filename=\""); fn != std::string::npos) {
        auto ct_at = head.find("Content-Type: ");
        out[name] = json{{"filename", head.substr(fn + 10, head.find('"', fn + 10) - fn - 10)},
                         {"content_type", ct_at == std::string::npos ? "" : head.substr(ct_at + 14)},
                         {"bytes", value}};
      } else {
        out[name] = value;
      }
    }
    pos = next;
  }
  return out;
}

}  // namespace

FakeTelegram::FakeTelegram(std::string token, std::string bot_username)
    : token_(std::move(token)), state_(std::make_shared<State>()) {
  const std::string prefix = "/bot" + token_ + "/";
  auto state = state_;
  auto handler = [this, state, prefix, bot_username](const RecordedRequest& r) -> ScriptedResponse {
    if (!r.path.starts_with(prefix)) return refused(401, "Unauthorized");
    const std::string method = r.path.substr(prefix.size());
    json body = json::object();
    if (r.header("Content-Type").value_or("").starts_with("multipart/")) {
      body = multipart_fields(r);
    } else if (!r.body.empty()) {
      body = json::parse(r.body, nullptr, false);
    }
    if (method == "getMe") return ok(json{{"id", 4242}, {"is_bot", true}, {"username", bot_username}});
    if (method == "deleteWebhook") {
      std::lock_guard lock(state->mu);
      if (body.is_object() && body.value("drop_pending_updates", false)) state->updates.clear();
      return ok(true);
    }
    if (method == "setMyCommands") return ok(true);
    if (method == "getUpdates") {
      std::unique_lock lock(state->mu);
      if (body.is_object() && body.contains("offset")) {
        const auto offset = body["offset"].get<std::int64_t>();
        while (!state->updates.empty() && state->updates.front()["update_id"].get<std::int64_t>() < offset) {
          state->updates.pop_front();
        }
      }
      state->cv.wait_for(lock, state->long_poll, [&] { return !state->updates.empty() || state->closing; });
      json result = json::array();
      for (const auto& u : state->updates) result.push_back(u);
      return ok(result);
    }
    if (method == "getFile") {
      std::lock_guard lock(state->mu);
      auto it = state->files.find(body.value("file_id", ""));
      if (it == state->files.end()) return refused(400, "Bad Request: invalid file_id");
      return ok(json{{"file_id", it->first}, {"file_path", it->second.first}});
    }
    std::function<bool(std::string_view, const json&)> refuse;
    {
      std::lock_guard lock(state->mu);
      refuse = state->refuse;
    }
    if (refuse && refuse(method, body)) return refused(400, "Bad Request: can't parse entities");
    if (method == "sendChatAction" || method == "setMessageReaction") return ok(true);
    SentMessage sent;
    sent.platform = "telegram";
    auto field_text = [&](const char* key) -> std::string {
      if (!body.is_object() || !body.contains(key)) return "";
      const auto& v = body[key];
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    sent.chat = field_text("chat_id");
    sent.thread = field_text("message_thread_id");
    if (method == "sendMessage") sent.text = field_text("text");
    if (method == "sendPhoto") sent.text = field_text("photo");
    if (method == "sendDocument")
      sent.text = body.contains("document") && body["document"].is_object()
                      ? body["document"]["filename"].get<std::string>()
                      : field_text("document");
    if (method == "sendVoice") sent.text = field_text("voice");
    if (method == "sendLocation") sent.text = field_text("latitude") + "," + field_text("longitude");
    sent.request = r;
    record_sent(std::move(sent));
    return ok(json{{"message_id", 1}});
  };
  server().handle("GET", "/bot*", handler);
  server().handle("POST", "/bot*", handler);
  server().handle("GET", "/file/bot*", [state, this](const RecordedRequest& r) {
    const std::string files = "/file/bot" + token_ + "/";
    if (!r.path.starts_with(files)) return ScriptedResponse::text(404, "Not Found");
    std::lock_guard lock(state->mu);
    for (const auto& [id, file] : state->files) {
      if (file.first == r.path.substr(files.size())) {
        auto resp = ScriptedResponse::text(200, file.second, "image/png");
        return resp;
      }
    }
    return ScriptedResponse::text(404, "Not Found");
  });
}

FakeTelegram::~FakeTelegram() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
}

std::int64_t FakeTelegram::add_update(json message, std::string_view kind) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->updates.push_back(json{{"update_id", id}, {std::string(kind), std::move(message)}});
  }
  state_->cv.notify_all();
  return id;
}

json FakeTelegram::text_message(std::int64_t chat_id, std::int64_t from_id, std::string text, std::string chat_type,
                                std::int64_t message_id) {
  return json{{"message_id", message_id},
              {"date", 1767000000},
              {"from", {{"id", from_id}, {"is_bot", false}, {"first_name", "Ann"}, {"last_name", "Lee"}}},
              {"chat", {{"id", chat_id}, {"type", chat_type}}},
              {"text", std::move(text)}};
}

void FakeTelegram::add_file(std::string file_id, std::string path, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files[std::move(file_id)] = {std::move(path), std::move(bytes)};
}

void FakeTelegram::set_refusal(std::function<bool(std::string_view, const json&)> refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse = std::move(refuse);
}

void FakeTelegram::set_long_poll(std::chrono::milliseconds wait) {
  std::lock_guard lock(state_->mu);
  state_->long_poll = wait;
}

std::size_t FakeTelegram::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->updates.size();
}

}  // namespace kestovan::test
