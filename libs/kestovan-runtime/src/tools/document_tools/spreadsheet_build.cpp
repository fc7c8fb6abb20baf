// spreadsheet_build: the workbook is built whole in memory (libxlsxwriter saving into an
// anonymous memory file), and only a workbook that saved is written, through a temporary
// sibling and a rename, beneath the workspace root.
//
// A formula that reaches outside the workbook (another file, DDE, the web, a hyperlink) would
// run when a user opens the file; such cells are written as text and the answer names them.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/document_tools.hpp"
#include "tools/confined_io.hpp"
#include "tools/document_tools/document_common.hpp"
#include "tools/path_rules.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBuildSheets = 32;
constexpr std::size_t kMaxBuildRows = 10'000;
constexpr std::size_t kMaxBuildCols = 512;

// Functions whose result comes from outside the workbook or that act outside it.
constexpr std::array<std::string_view, 14> kOutsideFunctions = {
    "WEBSERVICE", "HYPERLINK",   "RTD",          "CALL",         "REGISTER",    "REGISTER.ID", "DDE",
    "DDEAUTO",    "IMPORTDATA", "IMPORTXML",    "IMPORTHTML",   "IMPORTFEED",  "IMPORTRANGE", "IMAGE",
};

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

std::string column_letters(std::size_t col) {
  std::string out;
  ++col;
  while (col > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (col - 1) % 26));
    col = (col - 1) / 26;
  }
  return out;
}

std::string read_memory_file(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::string build_sheet_name(const nlohmann::json& sheet, std::size_t position) {
  auto it = sheet.find("name");
  if (it == sheet.end() || !it->is_string()) return "Sheet1";
  std::string name = it->get<std::string>();
  return name.empty() ? fmt::format("Sheet{}", position) : name;
}

}  // namespace

bool formula_reaches_outside(std::string_view formula) {
  // String literals cannot reach anywhere; everything else is looked at in upper case.
  std::string code;
  for (std::size_t i = 0; i < formula.size(); ++i) {
    if (formula[i] == '"') {
      while (++i < formula.size()) {
        if (formula[i] != '"') continue;
        if (i + 1 < formula.size() && formula[i + 1] == '"') {
          ++i;
          continue;
        }
        break;
      }
      code += "\"\"";
      continue;
    }
    code += static_cast<char>(formula[i] >= 'a' && formula[i] <= 'z' ? formula[i] - 32 : formula[i]);
  }
  // DDE: application|topic!item.
  if (code.find('|') != std::string::npos) return true;
  // A workbook in brackets before a sheet or name: [Book.xlsx]Sheet!A1, '[1]Sheet'!A1, [1]!Name.
  for (std::size_t open = code.find('['); open != std::string::npos; open = code.find('[', open + 1)) {
    const std::size_t close = code.find(']', open);
    if (close == std::string::npos) break;
    std::size_t j = close + 1;
    while (j < code.size() && code[j] != '!' && std::string_view(" (),;+-*/&=<>^[\"").find(code[j]) == std::string_view::npos)
      ++j;
    if (j < code.size() && code[j] == '!') return true;
  }
  // A quoted sheet reference naming a workbook, a path or an address: '[b.xlsx]My Sheet'!A1,
  // 'C:\dir\Sheet'!A1, 'https://host/x'!A1.
  for (std::size_t q = code.find("'!"); q != std::string::npos; q = code.find("'!", q + 1)) {
    const std::size_t start = code.rfind('\'', q == 0 ? 0 : q - 1);
    if (start == std::string::npos || start == q) continue;
    const std::string_view quoted = std::string_view(code).substr(start + 1, q - start - 1);
    if (quoted.find_first_of("[\\/:") != std::string_view::npos) return true;
  }
  for (std::string_view fn : kOutsideFunctions) {
    for (std::size_t at = code.find(fn); at != std::string::npos; at = code.find(fn, at + 1)) {
      const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_' ||
                                       code[at - 1] == '.');
      std::size_t after = at + fn.size();
      while (after < code.size() && code[after] == ' ') ++after;
      if (starts && after < code.size() && code[after] == '(') return true;
    }
  }
  return false;
}

ToolOutcome write_xlsx_from_json(const ConfinedPath& target, const nlohmann::json& sheets) {
  base::UniqueFd memory(::memfd_create("kestovan-xlsx", MFD_CLOEXEC));
  if (memory.get() < 0) return std::unexpected("xlsx save: " + base::os_error_text(errno));
  const std::string memory_path = fmt::format("/proc/self/fd/{}", memory.get());
  lxw_workbook_options options{};
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(memory_path.c_str(), &options));
  if (!wb) return std::unexpected(std::string("xlsx save: the workbook cannot be created"));

  std::set<std::string> used_names;  // lower-cased: the format compares names without case
  std::optional<std::string> save_refusal;
  std::vector<std::string> outside_cells;
  std::size_t position = 0;
  for (const auto& sheet : sheets) {
    ++position;
    if (!sheet.is_object()) return std::unexpected(std::string("Each sheet must be an object"));
    const std::string name = build_sheet_name(sheet, position);
    auto rows = sheet.find("rows");
    if (rows == sheet.end() || !rows->is_array()) return std::unexpected(std::string("Each sheet needs a 'rows' array"));
    if (lxw_error e = workbook_validate_sheet_name(wb.get(), name.c_str());
        e != LXW_NO_ERROR && e != LXW_ERROR_SHEETNAME_ALREADY_USED)
      return std::unexpected(fmt::format("xlsx sheet name: {}", lxw_strerror(e)));
    // A repeated name is the save's refusal: the sheet's own checks still run under a stand-in
    // name that no user writes (it begins with a word joiner).
    std::string added = name;
    if (!used_names.insert(base::utf8::to_lower(name)).second) {
      if (!save_refusal) save_refusal = fmt::format("{} ('{}')", lxw_strerror(LXW_ERROR_SHEETNAME_ALREADY_USED), name);
      added = fmt::format("\u2060repeated {}", position);
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), added.c_str());
    if (!ws) return std::unexpected(std::string("xlsx sheet name: the worksheet cannot be added"));
    if (rows->size() > kMaxBuildRows) return std::unexpected(std::string("Too many rows (max 10000 per sheet)"));
    for (std::size_t k = 0; k < rows->size(); ++k) {
      const auto& row = (*rows)[k];
      if (!row.is_array()) return std::unexpected(std::string("Each row must be an array of cell values"));
      if (row.size() > kMaxBuildCols) return std::unexpected(std::string("Too many columns (max 512)"));
      const auto r = static_cast<lxw_row_t>(k);
      for (std::size_t m = 0; m < row.size(); ++m) {
        const auto& v = row[m];
        const auto c = static_cast<lxw_col_t>(m);
        lxw_error e = LXW_NO_ERROR;
        bool formula = false;
        if (v.is_null()) continue;
        if (v.is_boolean()) {
          e = worksheet_write_boolean(ws, r, c, v.get<bool>() ? 1 : 0, nullptr);
        } else if (v.is_number()) {
          e = worksheet_write_number(ws, r, c, v.get<double>(), nullptr);
        } else if (v.is_string()) {
          const std::string text(base::utf8::trim(v.get_ref<const std::string&>()));
          if (text.empty()) continue;
          if (text.starts_with('=') && !formula_reaches_outside(text)) {
            formula = true;
            e = worksheet_write_formula(ws, r, c, text.c_str(), nullptr);
          } else {
            if (text.starts_with('=')) outside_cells.push_back(fmt::format("{}!{}{}", name, column_letters(m), k + 1));
            e = worksheet_write_string(ws, r, c, text.c_str(), nullptr);
          }
        } else {
          e = worksheet_write_string(ws, r, c, v.dump().c_str(), nullptr);
        }
        if (e != LXW_NO_ERROR)
          return std::unexpected(fmt::format("{}: {}", formula ? "xlsx formula" : "xlsx write", lxw_strerror(e)));
      }
    }
  }
  if (save_refusal) return std::unexpected("xlsx save: " + *save_refusal);
  if (lxw_error e = workbook_close(wb.release()); e != LXW_NO_ERROR)
    return std::unexpected(fmt::format("xlsx save: {}", lxw_strerror(e)));
  const std::string bytes = read_memory_file(memory.get());
  if (bytes.empty()) return std::unexpected(std::string("xlsx save: the workbook came out empty"));

  auto written = detail::write_replacing(target, bytes);
  if (!written) {
    const auto& f = written.error();
    auto confine = [&] { return confine_within_root(target.full(), target.root); };
    if (auto refusal = detail::escape_refusal(f.ec, confine)) return std::unexpected(std::move(*refusal));
    return std::unexpected(fmt::format("{}: {}", f.folders_failed ? "mkdir" : "xlsx save", base::os_error_text(f.ec)));
  }
  std::string out = fmt::format("Wrote spreadsheet to {}", detail::display_path(target.full()));
  if (!outside_cells.empty()) {
    out += "\nFormulas that reach outside the workbook were written as text, not as formulas: ";
    for (std::size_t i = 0; i < outside_cells.size(); ++i) out += (i ? ", " : "") + outside_cells[i];
  }
  return out;
}

boost::asio::awaitable<ToolOutcome> tool_spreadsheet_build(const nlohmann::json& input,
                                                           std::optional<fs::path> workspace_root) {
  auto path = detail::input_string(input, "path");
  if (!path) co_return std::unexpected(std::string("Missing 'path' parameter"));
  auto sheets = input.find("sheets");
  if (sheets == input.end() || !sheets->is_array()) co_return std::unexpected(std::string("Missing 'sheets' array"));
  if (sheets->empty()) co_return std::unexpected(std::string("sheets must contain at least one sheet"));
  if (sheets->size() > kMaxBuildSheets) co_return std::unexpected(std::string("Too many sheets (max 32)"));
  if (!workspace_root) co_return std::unexpected(document_tool_needs_root("spreadsheet_build"));
  auto work = [path = std::move(*path), root = std::move(*workspace_root), sheets = *sheets]() -> ToolOutcome {
    auto confined = confine_sandbox_path(path, root);
    if (!confined) return std::unexpected(confined.error());
    if (!base::ascii_lower(detail::display_path(confined->full())).ends_with(".xlsx"))
      return std::unexpected(std::string("path must end with .xlsx"));
    return write_xlsx_from_json(*confined, sheets);
  };
  auto r = co_await base::run_blocking(std::move(work));
  if (!r) co_return std::unexpected("join: " + r.error().message);
  co_return std::move(*r);
}

}  // namespace kestovan::runtime::tools::document_tools
