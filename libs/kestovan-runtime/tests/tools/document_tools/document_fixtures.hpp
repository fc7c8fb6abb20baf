#pragma once
// Fixtures of the document tool tests: Python programs (openpyxl, xlwt, reportlab) run as
// real child processes, ZIP archives written part by part with libarchive, and .xlsb
// workbooks as BIFF12 records.

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern "C" char** environ;

namespace kestovan::runtime::tools::document_tools::testing {

// Runs Debian's python3 (where the fixture packages are) with `code` and `args`; gives its exit status and standard output.
inline std::pair<int, std::string> run_python(const std::string& code, const std::vector<std::string>& args = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, {}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> words{"/usr/bin/python3", "-c", code};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (started == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (started != 0) return {-1, {}};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A ZIP archive of the given parts, in that order.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::vector<char> buf(16 * 1024 * 1024);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : parts) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

inline void write_bytes(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// BIFF12 records for .xlsb fixtures.
class Biff12Writer {
 public:
  Biff12Writer& record(std::uint32_t type, const std::string& payload) {
    varint(type);
    varint(static_cast<std::uint32_t>(payload.size()));
    out_ += payload;
    return *this;
  }
  const std::string& bytes() const { return out_; }

  static std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  static std::string u16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
  static std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
  // An XLWideString of ASCII text.
  static std::string wide(const std::string& s) {
    std::string out = u32(static_cast<std::uint32_t>(s.size()));
    for (char c : s) out += std::string{c, '\0'};
    return out;
  }
  static std::string cell(std::uint32_t col, std::uint32_t style = 0) { return u32(col) + u32(style); }

 private:
  void varint(std::uint32_t v) {
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out_ += static_cast<char>(b);
    } while (v);
  }
  std::string out_;
};

}  // namespace kestovan::runtime::tools::document_tools::testing
