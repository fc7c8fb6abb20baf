// The spreadsheet text: the format line and note, then per shown sheet its heading and its
// used range as tab-separated lines within the row and column limits.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kestovan/runtime/tools/document_tools.hpp"
#include "tools/document_tools/sheet_model.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace {

// How the record form of a serial date-time names its type.
constexpr std::string_view kSerialDateTypeName = "ExcelDateTime";

std::string shortest_fixed(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s == "-0") s = "0";
  return s;
}

// The shortest text that reads back as `v`, always with a fraction, in exponent form below
// 1e-4 or from 1e16 on (zero excepted): 45000.0, 45000.5, 1e-5, 1e16.
std::string debug_float(double v) {
  const double mag = std::fabs(v);
  if (v != 0 && (mag < 1e-4 || mag >= 1e16)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string s = shortest_fixed(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string render_sheet_cell(const SheetCell& c, bool is_1904) {
  switch (c.kind) {
    case SheetCell::Kind::Int:
      return std::to_string(c.integer);
    case SheetCell::Kind::Float:
      return shortest_fixed(c.number);
    case SheetCell::Kind::String:
    case SheetCell::Kind::DateText:
      return c.text;
    case SheetCell::Kind::Bool:
      return c.flag ? "true" : "false";
    case SheetCell::Kind::DateSerial:
      return fmt::format("{} {{ value: {}, datetime_type: {}, is_1904: {} }}", kSerialDateTypeName,
                         debug_float(c.number), c.flag ? "TimeDelta" : "DateTime", is_1904 ? "true" : "false");
    case SheetCell::Kind::Error:
      return "#ERR:" + c.text;
  }
  return {};
}

std::string quote_cell_text(std::string text) {
  if (text.find_first_of("\t\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

void append_sheet_range(std::string& out, const std::vector<SheetCell>& cells, bool is_1904, std::uint64_t max_rows,
                        std::uint64_t max_cols) {
  if (cells.empty()) {
    out += '\n';
    return;
  }
  std::uint32_t r0 = std::numeric_limits<std::uint32_t>::max(), c0 = r0, r1 = 0, c1 = 0;
  for (const auto& c : cells) {
    r0 = std::min(r0, c.row);
    c0 = std::min(c0, c.col);
    r1 = std::max(r1, c.row);
    c1 = std::max(c1, c.col);
  }
  const std::uint64_t h = std::uint64_t{r1} - r0 + 1, w = std::uint64_t{c1} - c0 + 1;
  const std::uint64_t shown_rows = std::min(h, max_rows), shown_cols = std::min(w, max_cols);
  // Only the shown window is rendered; a later cell at the same place wins.
  std::unordered_map<std::uint64_t, const SheetCell*> window;
  for (const auto& c : cells) {
    const std::uint64_t dr = c.row - r0, dc = c.col - c0;
    if (dr < shown_rows && dc < shown_cols) window[dr * shown_cols + dc] = &c;
  }
  for (std::uint64_t r = 0; r < shown_rows; ++r) {
    for (std::uint64_t c = 0; c < shown_cols; ++c) {
      if (c > 0) out += '\t';
      auto it = window.find(r * shown_cols + c);
      if (it != window.end()) out += quote_cell_text(render_sheet_cell(*it->second, is_1904));
    }
    out += '\n';
  }
  if (h > max_rows || w > max_cols)
    out += fmt::format("(truncated: sheet size {}\u00d7{}, showing {}\u00d7{})\n", h, w, shown_rows, shown_cols);
  out += '\n';
}

WorkbookOpen open_workbook_by_extension(std::string_view bytes, std::string_view ext) {
  if (ext == "xls" || ext == "xla") return open_xls_workbook(bytes);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_xlsx_workbook(bytes);
  if (ext == "xlsb") return open_xlsb_workbook(bytes);
  if (ext == "ods") return open_ods_workbook(bytes);
  for (auto* open : {&open_xls_workbook, &open_xlsx_workbook, &open_xlsb_workbook, &open_ods_workbook}) {
    auto wb = open(bytes);
    if (wb) return wb;
  }
  return std::unexpected(std::string("Cannot detect file format"));
}

}  // namespace

std::string sheet_error_name(std::string_view shown) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"#DIV/0!", "Div0"}, {"#N/A", "NA"},   {"#NAME?", "Name"},   {"#NULL!", "Null"},
      {"#NUM!", "Num"},    {"#REF!", "Ref"}, {"#VALUE!", "Value"}, {"#GETTING_DATA", "GettingData"},
  };
  for (auto [text, name] : kNames)
    if (shown == text) return std::string(name);
  return "Value";
}

std::expected<std::string, std::string> extract_spreadsheet_text(std::string_view bytes, std::string_view extension,
                                                                 std::uint64_t max_sheets, std::uint64_t max_rows,
                                                                 std::uint64_t max_cols) {
  auto wb = open_workbook_by_extension(bytes, extension);
  if (!wb) return std::unexpected("spreadsheet: " + wb.error());
  const std::size_t n = wb->sheet_names.size();
  std::string out = fmt::format("Format: spreadsheet ({} sheet(s) total; showing up to {}).\n", n, max_sheets);
  out += "Note: extracted values are usually cached results; original Excel formulas may not appear.\n\n";
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(n, max_sheets));
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& name = wb->sheet_names[i];
    auto cells = wb->read_sheet(i);
    if (!cells) return std::unexpected(fmt::format("sheet {}: {}", name, cells.error()));
    out += fmt::format("\n## Sheet: {}\n", name);
    append_sheet_range(out, *cells, wb->is_1904, max_rows, max_cols);
  }
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
