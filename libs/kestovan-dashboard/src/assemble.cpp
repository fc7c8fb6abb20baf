#include "kestovan/dashboard/assemble.hpp"

#include <cstdio>
#include <cstdlib>

#include "embedded_parts.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::dashboard {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPageCapacity = 512 * 1024;
constexpr std::string_view kOpen = "<script nonce=\"__NONCE__\">\n";
constexpr std::string_view kClose = "\n</script>\n";

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace

std::string_view embedded_part(std::string_view name) {
  for (std::size_t i = 0; i < detail::kEmbeddedPartCount; ++i)
    if (detail::kEmbeddedParts[i].name == name) return detail::kEmbeddedParts[i].text;
  fatal("unknown embedded dashboard part: " + std::string(name));
}

std::expected<std::string, std::string> assemble(const PartReader& read) {
  std::string page;
  page.reserve(kPageCapacity);
  auto part = [&](std::string_view name) { return read(name, page); };

  if (auto r = part(HEAD_PART); !r) return std::unexpected(r.error());
  page += "<style>\n";
  for (auto name : CSS_PARTS) {
    if (auto r = part(name); !r) return std::unexpected(r.error());
    page += '\n';
  }
  page += "</style>\n";
  if (auto r = part(BODY_PART); !r) return std::unexpected(r.error());

  page += kOpen;
  page += "/*__KESTOVAN_POSTHOG_CONFIG__*/\n</script>\n";
  for (auto name : VENDOR_JS_PARTS) {
    if (name == kAlpinePart) continue;
    page += kOpen;
    if (auto r = part(name); !r) return std::unexpected(r.error());
    page += kClose;
  }
  page += kOpen;
  for (auto name : APP_JS_PARTS) {
    if (auto r = part(name); !r) return std::unexpected(r.error());
    page += '\n';
  }
  page += "</script>\n";
  page += kOpen;
  if (auto r = part(kAlpinePart); !r) return std::unexpected(r.error());
  page += "\n</script>\n</body></html>";
  return page;
}

std::string assemble_embedded() {
  auto page = assemble([](std::string_view name, std::string& out) -> std::expected<void, std::string> {
    out += embedded_part(name);
    return {};
  });
  if (!page) fatal("embedded dashboard parts must assemble");
  return std::move(*page);
}

std::expected<std::string, std::string> assemble_from_dir(const fs::path& root) {
  return assemble([&root](std::string_view name, std::string& out) -> std::expected<void, std::string> {
    auto path = root / fs::path(std::string(name));
    auto text = base::read_file(path);
    if (!text) return std::unexpected(path.string() + ": " + text.error().message());
    if (!base::utf8::is_valid(*text)) return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
    out += *text;
    return {};
  });
}

}  // namespace kestovan::dashboard
