#include "kestovan/dashboard/assets.hpp"

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::dashboard::assets {

namespace fs = std::filesystem;

std::string read_bytes(const DashboardSource& source, std::string_view relative, std::string_view embedded) {
  if (source.kind != DashboardSource::Kind::Embedded) {
    if (auto bytes = base::read_file(source.dir / fs::path(std::string(relative)))) return std::move(*bytes);
  }
  return std::string(embedded);
}

std::string read_text(const DashboardSource& source, std::string_view relative, std::string_view embedded) {
  if (source.kind != DashboardSource::Kind::Embedded) {
    auto text = base::read_file(source.dir / fs::path(std::string(relative)));
    if (text && base::utf8::is_valid(*text)) return std::move(*text);
  }
  return std::string(embedded);
}

}  // namespace kestovan::dashboard::assets
