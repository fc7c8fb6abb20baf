// Office Open XML workbooks (.xlsx): the workbook part for the sheets and the date system, its
// relationships for the sheet parts, the shared strings, the styles for the date formats, and
// each sheet's stored cell values (a formula cell gives its cached result).

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <map>
#include <unordered_map>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "tools/document_tools/sheet_model.hpp"
#include "tools/document_tools/sheet_xml.hpp"
#include "tools/document_tools/workbook_package.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace {

struct XlsxParts {
  WorkbookPackage package;
  std::vector<std::string> shared;
  std::vector<DateFormatKind> xf_kinds;
  std::vector<std::string> sheet_parts;
};

std::string xlsx_text_of(const pugi::xml_node& n) {
  // The text of <t> elements beneath, leaving out phonetic runs.
  std::string out;
  for (auto c : n.children()) {
    if (xml::is_named(c, "t")) out += c.text().get();
    else if (xml::is_named(c, "r")) out += xlsx_text_of(c);
  }
  return out;
}

bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::uint64_t c = 0;
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    if (c > 1u << 20) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0 || r > (1u << 24)) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

std::expected<std::vector<SheetCell>, std::string> read_xlsx_sheet(const XlsxParts& p, std::size_t index) {
  const std::string& part = p.sheet_parts[index];
  auto it = p.package.parts.find(part);
  if (it == p.package.parts.end()) return std::unexpected(fmt::format("missing part {}", part));
  pugi::xml_document doc;
  std::string error;
  if (!xml::load_part(doc, it->second, error)) return std::unexpected(fmt::format("{}: {}", part, error));
  std::vector<SheetCell> cells;
  auto data = xml::child(xml::child(doc, "worksheet"), "sheetData");
  std::uint32_t next_row = 0;
  for (auto row : data.children()) {
    if (!xml::is_named(row, "row")) continue;
    std::uint32_t row_index = next_row;
    if (auto r = row.attribute("r")) row_index = static_cast<std::uint32_t>(r.as_uint(next_row + 1)) - 1;
    std::uint32_t next_col = 0;
    for (auto c : row.children()) {
      if (!xml::is_named(c, "c")) continue;
      SheetCell cell;
      cell.row = row_index;
      cell.col = next_col;
      if (auto ref = c.attribute("r")) {
        if (!parse_cell_ref(ref.value(), cell.row, cell.col))
          return std::unexpected(fmt::format("bad cell reference '{}'", ref.value()));
      }
      next_col = cell.col + 1;
      const std::string_view type = c.attribute("t").value();
      auto v = xml::child(c, "v");
      const std::string value = v.text().get();
      if (type == "inlineStr") {
        cell.kind = SheetCell::Kind::String;
        cell.text = xlsx_text_of(xml::child(c, "is"));
        cells.push_back(std::move(cell));
        continue;
      }
      if (!v) continue;
      if (type == "s") {
        const unsigned long idx = std::strtoul(value.c_str(), nullptr, 10);
        if (idx >= p.shared.size()) return std::unexpected(fmt::format("shared string {} out of range", value));
        cell.kind = SheetCell::Kind::String;
        cell.text = p.shared[idx];
      } else if (type == "str") {
        cell.kind = SheetCell::Kind::String;
        cell.text = value;
      } else if (type == "b") {
        cell.kind = SheetCell::Kind::Bool;
        cell.flag = value == "1" || value == "true";
      } else if (type == "e") {
        cell.kind = SheetCell::Kind::Error;
        cell.text = sheet_error_name(value);
      } else if (type == "d") {
        cell.kind = SheetCell::Kind::DateText;
        cell.text = value;
      } else {
        char* end = nullptr;
        const double d = std::strtod(value.c_str(), &end);
        if (value.empty() || end != value.c_str() + value.size())
          return std::unexpected(fmt::format("bad number '{}'", value));
        const unsigned style = c.attribute("s").as_uint(0);
        const DateFormatKind kind = style < p.xf_kinds.size() ? p.xf_kinds[style] : DateFormatKind{};
        cell.kind = kind.is_date ? SheetCell::Kind::DateSerial : SheetCell::Kind::Float;
        cell.number = d;
        cell.flag = kind.is_duration;
      }
      cells.push_back(std::move(cell));
    }
    next_row = row_index + 1;
  }
  return cells;
}

}  // namespace

DateFormatKind classify_builtin_number_format(unsigned id) {
  if (id == 46) return {true, true};
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return {true, false};
  return {};
}

DateFormatKind classify_number_format(std::string_view code) {
  DateFormatKind kind;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char ch = code[i];
    if (ch == '"') {
      i = code.find('"', i + 1);
      if (i == std::string_view::npos) break;
    } else if (ch == '\\' || ch == '_' || ch == '*') {
      ++i;
    } else if (ch == '[') {
      const auto close = code.find(']', i);
      if (close == std::string_view::npos) break;
      const std::string inner = base::ascii_lower(code.substr(i + 1, close - i - 1));
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's'))
        kind = {true, true};
      i = close;
    } else if (std::string_view("dmyhsDMYHS").find(ch) != std::string_view::npos) {
      kind.is_date = true;
    }
  }
  return kind;
}

WorkbookOpen open_xlsx_workbook(std::string_view bytes) {
  auto package = open_workbook_package(bytes, ".xml");
  if (!package) return std::unexpected(package.error());
  auto p = std::make_shared<XlsxParts>();
  p->package = std::move(*package);
  const auto& parts = p->package.parts;
  const auto& targets = p->package.targets;
  std::string error;
  pugi::xml_document wb_doc;
  if (!xml::load_part(wb_doc, parts.at(p->package.workbook), error)) return std::unexpected("xl/workbook.xml: " + error);
  auto workbook = xml::child(wb_doc, "workbook");
  OpenedWorkbook out;
  const std::string_view date1904 = xml::child(workbook, "workbookPr").attribute("date1904").value();
  out.is_1904 = date1904 == "1" || date1904 == "true";

  for (auto sheet : xml::child(workbook, "sheets").children()) {
    if (!xml::is_named(sheet, "sheet")) continue;
    out.sheet_names.emplace_back(sheet.attribute("name").value());
    auto target = targets.find(xml::attr(sheet, "id", true).value());
    p->sheet_parts.push_back(target == targets.end() ? std::string() : target->second);
  }
  if (auto sst = parts.find("xl/sharedStrings.xml"); sst != parts.end()) {
    pugi::xml_document sst_doc;
    if (!xml::load_part(sst_doc, sst->second, error)) return std::unexpected("shared strings: " + error);
    for (auto si : xml::child(sst_doc, "sst").children())
      if (xml::is_named(si, "si")) p->shared.push_back(xlsx_text_of(si));
  }
  if (auto styles = parts.find("xl/styles.xml"); styles != parts.end()) {
    pugi::xml_document st_doc;
    if (!xml::load_part(st_doc, styles->second, error)) return std::unexpected("styles: " + error);
    auto sheet_styles = xml::child(st_doc, "styleSheet");
    std::unordered_map<unsigned, DateFormatKind> custom;
    for (auto f : xml::child(sheet_styles, "numFmts").children())
      if (xml::is_named(f, "numFmt"))
        custom[f.attribute("numFmtId").as_uint()] = classify_number_format(f.attribute("formatCode").value());
    for (auto xf : xml::child(sheet_styles, "cellXfs").children()) {
      if (!xml::is_named(xf, "xf")) continue;
      const unsigned id = xf.attribute("numFmtId").as_uint(0);
      auto it = custom.find(id);
      p->xf_kinds.push_back(it != custom.end() ? it->second : classify_builtin_number_format(id));
    }
  }
  out.read_sheet = [p](std::size_t i) { return read_xlsx_sheet(*p, i); };
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
