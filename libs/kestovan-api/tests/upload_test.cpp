// The upload store and its type policy, and the upload and serve routes over loopback.

#include <sys/stat.h>

#include <fstream>

#include "api_fixture.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/file.hpp"

namespace kestovan::api {
namespace {

namespace fs = std::filesystem;

struct TypeCase {
  std::string filename;
  std::string declared;
  std::string expected;  // the stored type, or the refusal message
  bool accepted;
};

TEST(UploadPolicy, ContentTypesAcceptedOrRefusedByExtensionAndDeclaredType) {
  const std::vector<TypeCase> cases = {
      {"setup.EXE", "image/png", "This file extension is not allowed for security reasons.", false},
      {"report.pdf", "application/octet-stream", "application/pdf", true},
      {"report", "application/octet-stream", "Unknown file type: add a known extension or use a supported MIME type.",
       false},
      {"report.xyz", "application/octet-stream", "This file type is not allowed for generic binary uploads.", false},
      {"notes.", "application/octet-stream", "This file type is not allowed for generic binary uploads.", false},
      {"upload", "", "Unknown file type: add a known extension or use a supported MIME type.", false},
      {"a.bin", "application/x-msdownload", "This MIME type is not allowed.", false},
      {"a.txt", "application/x-dosexec; v=1", "This MIME type is not allowed.", false},
      {"a.txt", " Text/Plain; charset=UTF-8 ", "text/plain; charset=utf-8", true},
      {"noext", " Text/Plain; charset=UTF-8 ", "text/plain; charset=utf-8", true},
      {"data.json", "application/json; charset=utf-8", "application/json", true},
      {"data", "application/json; charset=utf-8", "This MIME type is not allowed for this file.", false},
      {"song.wma", "application/x-ms-wma", "text/plain", true},
      {"clip.mkv", "video/x-matroska", "video/x-matroska", true},
      {"x.svelte", "application/x-svelte", "text/plain", true},
      {"x.unknown", "application/x-weird", "This file type is not allowed.", false},
      {"voice.webm", "audio/webm;codecs=opus", "audio/webm;codecs=opus", true},
      {"../../dir/x.AAC", "application/octet-stream", "audio/mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " / " + c.declared);
    auto r = normalize_upload_content_type(c.filename, c.declared);
    ASSERT_EQ(r.has_value(), c.accepted);
    EXPECT_EQ(c.accepted ? *r : r.error(), c.expected);
  }
}

TEST(UploadPolicy, SafeBasenamesAndServedTypes) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& ok : {id, id + ".wav", id + ".MP4", std::string("0f8fad5bd9cb469fa16570867728950e")})
    EXPECT_TRUE(is_safe_upload_basename(ok)) << ok;
  for (const std::string& bad : {id + ".tar.gz", id + ".abcdefghijklm", std::string("../etc"), std::string(),
                                 std::string(129, 'a'), "." + id, id + "/x", "a\\" + id, std::string("report.pdf")})
    EXPECT_FALSE(is_safe_upload_basename(bad)) << bad;
  EXPECT_EQ(infer_content_type_from_upload_basename(id + ".webm"), "audio/webm");
  EXPECT_EQ(infer_content_type_from_upload_basename(id + ".opus"), "audio/opus");
  EXPECT_EQ(infer_content_type_from_upload_basename(id + ".tiff"), std::nullopt);
  EXPECT_EQ(infer_content_type_from_upload_basename(id), std::nullopt);
  EXPECT_EQ(infer_mime_from_extension("heif"), "image/heic");
  EXPECT_EQ(infer_mime_from_extension("eot"), "text/plain");
}

// Every test gets its own temporary directory, so the upload folder is its own.
class UploadStore : public test::ApiTest {
 protected:
  kestovan::test::TempDir tmp;
  kestovan::test::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  void TearDown() override { upload_registry::clear(); }
};

TEST_F(UploadStore, GeneratedMediaNamesLifetimesAndThePrivateFolder) {
  struct Case {
    std::string content_type, filename, ext;
    std::chrono::seconds ttl;
  };
  const std::vector<Case> cases = {
      {"audio/wav", "voice_reply.wav", "wav", std::chrono::seconds(3600)},
      {"application/octet-stream", "clip.MP3", "mp3", std::chrono::seconds(14400)},
      {"Audio/OGG; codecs=opus", "noext", "ogg", std::chrono::seconds(14400)},
      {"audio/x-aiff", "a.aif", "bin", std::chrono::seconds(3600)},
      {"image/png", "Chart.PNG", "png", std::chrono::seconds(14400)},
      {"text/plain", "archive.tar.gz", "gz", std::chrono::seconds(14400)},
      {"text/plain", "x.abcdefghijklm", "bin", std::chrono::seconds(14400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const auto before = std::chrono::steady_clock::now();
    auto url = register_generated_upload(c.content_type, c.filename, "bytes");
    ASSERT_TRUE(url) << url.error();
    ASSERT_TRUE(url->starts_with("/api/uploads/"));
    const std::string name = url->substr(13);
    EXPECT_TRUE(name.ends_with("." + c.ext)) << name;
    EXPECT_EQ(*base::read_file(upload_dir() / name), "bytes");
    auto meta = upload_registry::get(name);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->content_type, c.content_type);
    EXPECT_GE(*meta->expires_at, before + c.ttl);
    EXPECT_LE(*meta->expires_at, std::chrono::steady_clock::now() + c.ttl);
  }
  struct stat st{};
  ASSERT_EQ(::stat(upload_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(register_generated_upload("audio/wav", "big.wav", std::string(kMaxUploadBytes + 1, 'x')).error(),
            "Payload too large (max 128 MB)");
}

TEST_F(UploadStore, AFolderThatIsALinkIsRefusedAndAWideOneNarrowed) {
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_symlink(tmp.path() / "elsewhere", upload_dir());
  auto r = register_generated_upload("image/png", "a.png", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  fs::remove(upload_dir());
  fs::create_directory(upload_dir());
  fs::permissions(upload_dir(), fs::perms::all);
  ASSERT_TRUE(ensure_upload_dir());
  EXPECT_EQ(fs::status(upload_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(UploadStore, SweepRemovesExpiredUploadsAndTheVoiceMapEntriesNamingThem) {
  auto agent = types::AgentId::generate();
  ASSERT_TRUE(ensure_upload_dir());
  const std::string old_id = base::Uuid::v4().to_string(), fresh_id = base::Uuid::v4().to_string();
  for (const auto& id : {old_id, fresh_id}) std::ofstream(upload_dir() / id) << "a";
  const auto now = std::chrono::steady_clock::now();
  upload_registry::insert(old_id, {"v.ogg", "audio/ogg", std::nullopt, now - std::chrono::seconds(1)});
  upload_registry::insert(fresh_id, {"w.ogg", "audio/ogg", std::nullopt, now + std::chrono::hours(1)});
  on_new_voice_for_agent(agent, old_id);
  sweep_expired_uploads();
  EXPECT_FALSE(fs::exists(upload_dir() / old_id));
  EXPECT_FALSE(upload_registry::get(old_id));
  EXPECT_EQ(last_voice_file(agent), std::nullopt);
  EXPECT_TRUE(upload_registry::get(fresh_id));
  // Names that could leave the folder are ignored.
  std::ofstream(tmp.path() / "outside") << "keep";
  remove_stored_upload_file("../outside");
  EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
}

// A multipart body with the given parts (name, filename or none, content type or none, data).
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};
std::string multipart(const std::vector<FormPart>& parts, const std::string& boundary = "XyZ123") {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

test::ClientResponse post_form(std::uint16_t port, const std::string& target, const std::string& body) {
  test::HttpClient c("127.0.0.1", port);
  return c.send({"POST", target, {{"Content-Type", "multipart/form-data; boundary=XyZ123"}}, body});
}

TEST_F(UploadStore, UploadThenServeWithTheRecordedNameAndType) {
  start();
  const std::string agent = types::AgentId::generate().to_string();
  auto r = post_form(port(), "/api/agents/" + agent + "/upload",
                     multipart({{"filename", std::nullopt, std::nullopt, "Quarterly report.pdf"},
                                {"file", "blob", "application/octet-stream", "%PDF-1.4 body"}}));
  ASSERT_EQ(r.status, 201u) << r.body;
  auto body = r.json();
  EXPECT_EQ(r.body.find("\"content_type\""), 1u);  // members in key order
  EXPECT_EQ(body["content_type"], "application/pdf");
  EXPECT_EQ(body["filename"], "Quarterly report.pdf");
  EXPECT_EQ(body["size"], 13);
  EXPECT_FALSE(body.contains("transcription"));
  const std::string id = body["file_id"];
  EXPECT_TRUE(is_uuid_text(id));
  auto served = test::get(port(), "/api/uploads/" + id);
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.header("content-type"), "application/pdf");
  EXPECT_EQ(served.body, "%PDF-1.4 body");
  // Nothing but the stored file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(upload_dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{id});
}

TEST_F(UploadStore, UploadRefusals) {
  start();
  const std::string target = "/api/agents/" + types::AgentId::generate().to_string() + "/upload";
  struct Case {
    std::string body;
    unsigned status;
    std::string error, detail;
  };
  const std::vector<Case> cases = {
      {multipart({{"file", std::nullopt, std::nullopt, "abc"}}), 415, "Unsupported file type",
       "Unknown file type: add a known extension or use a supported MIME type."},
      {multipart({{"file", "a.txt", "text/plain", ""}}), 400, "Empty file body", "Upload body was empty."},
      {multipart({{"file", "a.exe", "text/plain", ""}}), 415, "Unsupported file type",
       "This file extension is not allowed for security reasons."},
      {multipart({{"other", std::nullopt, std::nullopt, "x"}}), 400, "No file provided",
       "Multipart request must include a `file` field."},
      {"--XyZ123\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nunterminated", 400,
       "File read failed", "Failed to read file: the body ended inside a part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = post_form(port(), target, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_EQ(r.json()["detail"], c.detail);
    EXPECT_EQ(r.json()["path"], "/api/agents/:id/upload");
  }
  EXPECT_EQ(post_form(port(), "/api/agents/not-a-uuid/upload", multipart({})).json()["error"], "Invalid agent ID");
  test::HttpClient c("127.0.0.1", port());
  EXPECT_EQ(c.send({"POST", target, {{"Content-Type", "text/plain"}}, "x"}).status, 400u);
  ASSERT_TRUE(ensure_upload_dir());
  EXPECT_TRUE(fs::is_empty(upload_dir()));  // refusals leave nothing behind
}

TEST_F(UploadStore, TheSizeLimitIsTheFileLimitStreamedToDisk) {
  start();
  const std::string target = "/api/agents/" + types::AgentId::generate().to_string() + "/upload";
  const std::string head =
      "--XyZ123\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\nContent-Type: "
      "text/plain\r\n\r\n";
  const std::string tail = "\r\n--XyZ123--\r\n";
  for (std::uint64_t size : {kMaxUploadBytes, kMaxUploadBytes + 1}) {
    test::HttpClient c("127.0.0.1", port());
    c.write("POST " + target +
            " HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=XyZ123\r\nContent-Length: " +
            std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head);
    const std::string block(1 << 20, 'a');
    std::uint64_t sent = 0;
    bool cut = false;
    while (sent < size) {
      const auto n = std::min<std::uint64_t>(block.size(), size - sent);
      try {
        c.write(std::string_view(block).substr(0, n));
      } catch (const std::exception&) {
        cut = true;  // the server answered and closed before the rest
        break;
      }
      sent += n;
    }
    if (!cut) c.write(tail);
    auto r = c.read_response();
    if (size == kMaxUploadBytes) {
      ASSERT_EQ(r.status, 201u) << r.body;
      EXPECT_EQ(r.json()["size"], kMaxUploadBytes);
      EXPECT_EQ(fs::file_size(upload_dir() / r.json()["file_id"].get<std::string>()), kMaxUploadBytes);
    } else {
      EXPECT_EQ(r.status, 413u);
      EXPECT_EQ(r.json()["detail"], "Max size is 128 MB.");
    }
  }
}

TEST_F(UploadStore, ANewerVoiceUploadOfTheAgentRemovesTheOlderOne) {
  start();
  const std::string target = "/api/agents/" + types::AgentId::generate().to_string() + "/upload";
  auto first = post_form(port(), target, multipart({{"file", "voice.webm", "audio/webm;codecs=opus", "ogg1"}}));
  ASSERT_EQ(first.status, 201u) << first.body;
  EXPECT_EQ(first.json()["content_type"], "audio/webm");
  const std::string first_id = first.json()["file_id"];
  auto meta = upload_registry::get(first_id);
  ASSERT_TRUE(meta);
  EXPECT_LE(*meta->expires_at, std::chrono::steady_clock::now() + std::chrono::seconds(3600));
  auto second = post_form(port(), target, multipart({{"file", "voice2.webm", "audio/webm", "ogg2"}}));
  ASSERT_EQ(second.status, 201u);
  auto gone = test::get(port(), "/api/uploads/" + first_id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"error":"File not found"})");
  EXPECT_EQ(test::get(port(), "/api/uploads/" + second.json()["file_id"].get<std::string>()).body, "ogg2");
}

TEST_F(UploadStore, ServingUnregisteredFilesAndUnsafeNames) {
  start();
  ASSERT_TRUE(ensure_upload_dir());
  const std::string id = base::Uuid::v4().to_string();
  for (const auto& name : {id, id + ".mp3", id + ".xyz"}) std::ofstream(upload_dir() / name) << "data";
  EXPECT_EQ(test::get(port(), "/api/uploads/" + id).header("content-type"), "image/png");
  EXPECT_EQ(test::get(port(), "/api/uploads/" + id + ".mp3").header("content-type"), "audio/mpeg");
  EXPECT_EQ(test::get(port(), "/api/uploads/" + id + ".xyz").header("content-type"), "application/octet-stream");
  for (const std::string& bad : {std::string("..%2Fsecret"), std::string("a%5C") + id, std::string("report.pdf")}) {
    auto r = test::get(port(), "/api/uploads/" + bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, R"({"error":"Invalid file ID"})");
  }
  EXPECT_EQ(test::get(port(), "/api/uploads/" + base::Uuid::v4().to_string()).body, R"({"error":"File not found"})");
}

TEST_F(UploadStore, LargeFilesAreSentSizedFromDiskAndOnlyRegularFilesServed) {
  start();
  ASSERT_TRUE(ensure_upload_dir());
  const std::string id = base::Uuid::v4().to_string();
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  std::ofstream(upload_dir() / (id + ".bin"), std::ios::binary) << data;
  auto served = test::get(port(), "/api/uploads/" + id + ".bin", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(served.status, 200u);
  EXPECT_FALSE(served.chunked);
  EXPECT_EQ(served.header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(served.header("content-type"), "application/octet-stream");
  EXPECT_FALSE(served.header("content-encoding"));
  EXPECT_TRUE(served.body == data);
  test::HttpClient c("127.0.0.1", port());
  auto head = c.send({"HEAD", "/api/uploads/" + id + ".bin", {}, {}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(head.body.empty());
  // The connection stays usable after a streamed answer.
  EXPECT_TRUE(c.get("/api/uploads/" + id + ".bin").body == data);

  // A folder or a FIFO under a served name is no file: refused at once, never waited on.
  const std::string dir_id = base::Uuid::v4().to_string();
  const std::string fifo_id = base::Uuid::v4().to_string();
  fs::create_directory(upload_dir() / dir_id);
  ASSERT_EQ(::mkfifo((upload_dir() / fifo_id).c_str(), 0600), 0);
  for (const auto& name : {dir_id, fifo_id}) {
    auto r = test::get(port(), "/api/uploads/" + name);
    EXPECT_EQ(r.status, 404u) << name;
    EXPECT_EQ(r.body, R"({"error":"File not found on disk"})");
  }
}

}  // namespace
}  // namespace kestovan::api
