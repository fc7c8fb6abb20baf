// document_extract: the file opened once beneath its confinement root, its size checked on
// that descriptor, read whole, and handed by extension to the spreadsheet, Word or PDF text.

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/document_tools.hpp"
#include "kestovan/runtime/tools/file_tools.hpp"
#include "tools/confined_io.hpp"
#include "tools/document_tools/document_common.hpp"
#include "tools/document_tools/zip_entries.hpp"
#include "tools/path_rules.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace fs = std::filesystem;

namespace {

struct ExtractLimits {
  std::uint64_t sheets = 8, rows = 400, cols = 40;
};

std::uint64_t extract_limit(const nlohmann::json& input, const char* key, std::uint64_t fallback, std::uint64_t cap) {
  if (!input.is_object()) return fallback;
  auto it = input.find(key);
  if (it == input.end()) return fallback;
  auto v = detail::non_negative_integer(*it);
  if (!v) return fallback;
  return std::clamp<std::uint64_t>(*v, 1, cap);
}

// The extension of the last component by the usual rule, lower-cased with full case mapping.
std::string extract_extension(const fs::path& resolved) {
  const fs::path name = resolved.filename();
  const std::string ext = name.extension().string();
  if (ext.size() <= 1) return {};
  return base::utf8::to_lower(base::utf8::sanitize(ext.substr(1)));
}

std::string extract_extension_as_written(const fs::path& resolved) {
  const std::string ext = resolved.filename().extension().string();
  return ext.size() <= 1 ? std::string() : ext.substr(1);
}

void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

ToolOutcome document_extract_blocking(const std::string& path_text, const fs::path& root,
                                      const std::optional<fs::path>& library, ExtractLimits limits) {
  auto confine = [&] { return confine_document_read(path_text, root, library); };
  auto confined = confine();
  if (!confined) return std::unexpected(confined.error());
  auto opened = detail::open_for_read(*confined);
  if (!opened) {
    if (auto refusal = detail::escape_refusal(opened.error(), confine)) return std::unexpected(std::move(*refusal));
    return std::unexpected("Failed to read file: " + base::os_error_text(opened.error()));
  }
  if (S_ISDIR(opened->st.st_mode))
    return std::unexpected(std::string("Path is a directory. Pass a file path such as uploads/your.xlsx."));
  auto too_large = [](std::uint64_t n) {
    return fmt::format("File too large ({} bytes; max {} MB).", n, kMaxDocumentBytes / (1024 * 1024));
  };
  if (S_ISREG(opened->st.st_mode) && static_cast<std::uint64_t>(opened->st.st_size) > kMaxDocumentBytes)
    return std::unexpected(too_large(static_cast<std::uint64_t>(opened->st.st_size)));
  auto bytes = detail::read_up_to(opened->fd.get(), kMaxDocumentBytes + 1);
  if (!bytes) return std::unexpected("Failed to read file: " + base::os_error_text(bytes.error()));
  if (bytes->size() > kMaxDocumentBytes) return std::unexpected(too_large(bytes->size()));

  const fs::path resolved = confined->full();
  const std::string ext = extract_extension(resolved);
  std::expected<std::string, std::string> text;
  if (ext == "xlsx" || ext == "xlsb" || ext == "xls" || ext == "ods") {
    text = extract_spreadsheet_text(*bytes, extract_extension_as_written(resolved), limits.sheets, limits.rows,
                                    limits.cols);
  } else if (ext == "docx") {
    text = extract_docx_text(*bytes);
  } else if (ext == "pdf") {
    text = extract_pdf_text(*bytes);
  } else {
    return std::unexpected(fmt::format(
        "Unsupported extension '{}'. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, or .docx.", ext));
  }
  if (!text) return std::unexpected(std::move(text.error()));
  return truncate_output(fmt::format("document_extract: {}\n---\n", detail::display_path(resolved)) + *text);
}

}  // namespace

std::expected<ConfinedPath, std::string> confine_document_read(std::string_view path, const fs::path& root,
                                                               const std::optional<fs::path>& library) {
  auto resolved = resolve_file_path_read(path, root, library);
  if (!resolved) return std::unexpected(resolved.error());
  return confine_sandbox_path_read(path, root, library);
}

std::string document_tool_needs_root(std::string_view tool) { return std::string(tool) + " requires a workspace root"; }

std::expected<std::string, std::string> extract_docx_text(std::string_view bytes) {
  auto entries = read_zip_entries(
      bytes, [](std::string_view name) { return name == "word/document.xml"; }, true);
  if (!entries) {
    const auto& f = entries.error();
    switch (f.stage) {
      case ZipFailure::Stage::Open: return std::unexpected("docx zip: " + f.text);
      case ZipFailure::Stage::Entry: return std::unexpected("docx zip entry: " + f.text);
      case ZipFailure::Stage::Data: return std::unexpected("docx read document.xml: " + f.text);
    }
  }
  auto it = entries->find("word/document.xml");
  if (it == entries->end() || it->second.empty()) return std::unexpected(std::string("docx: missing word/document.xml"));
  if (!base::utf8::is_valid(it->second))
    return std::unexpected(std::string("docx read document.xml: ") + std::string(detail::kInvalidUtf8Text));
  static const RE2 run_pattern("<w:t[^>]*>([^<]*)</w:t>");
  if (!run_pattern.ok()) return std::unexpected("regex: " + run_pattern.error());
  re2::StringPiece input(it->second);
  std::string run;
  std::string out;
  bool first = true;
  while (RE2::FindAndConsume(&input, run_pattern, &run)) {
    if (!first) out += ' ';
    out += run;
    first = false;
  }
  return out;
}

std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes) {
  quiet_poppler();
  // Poppler keeps process-wide state (fonts, character maps) that it does not promise to guard.
  static std::mutex poppler_lock;
  std::lock_guard guard(poppler_lock);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(std::string("pdf: file too large"));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected(std::string("pdf: the file is not a readable PDF document"));
  if (doc->is_locked()) return std::unexpected(std::string("pdf: the document is encrypted"));
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return std::unexpected(fmt::format("pdf: page {} cannot be read", i + 1));
    const poppler::byte_array text = page->text().to_utf8();
    if (i > 0) out += '\n';
    out.append(text.data(), text.size());
  }
  return out;
}

std::string truncate_output(std::string text) {
  if (text.size() <= kMaxExtractOutputBytes) return text;
  text.resize(base::utf8::floor_char_boundary(text, kMaxExtractOutputBytes));
  text += fmt::format("\n\n[Output truncated to {} characters.]", kMaxExtractOutputBytes);
  return text;
}

boost::asio::awaitable<ToolOutcome> tool_document_extract(const nlohmann::json& input,
                                                          std::optional<fs::path> workspace_root,
                                                          std::optional<fs::path> library_dir) {
  auto path = detail::input_string(input, "path");
  if (!path) co_return std::unexpected(std::string("Missing 'path' parameter"));
  ExtractLimits limits{.sheets = extract_limit(input, "max_sheets", 8, 20),
                       .rows = extract_limit(input, "max_rows_per_sheet", 400, 2000),
                       .cols = extract_limit(input, "max_cols", 40, 100)};
  if (!workspace_root) co_return std::unexpected(document_tool_needs_root("document_extract"));
  auto work = [path = std::move(*path), root = std::move(*workspace_root), library = std::move(library_dir), limits] {
    return document_extract_blocking(path, root, library, limits);
  };
  auto r = co_await base::run_blocking(std::move(work));
  if (!r) co_return std::unexpected("join: " + r.error().message);
  co_return std::move(*r);
}

}  // namespace kestovan::runtime::tools::document_tools
