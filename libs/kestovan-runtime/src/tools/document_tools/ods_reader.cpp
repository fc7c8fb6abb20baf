// OpenDocument spreadsheets (.ods): the tables of content.xml. Repeated rows and cells stand
// for their repetitions; the empty ones only move the position, and the repetitions of cells
// with values are bounded so a short file cannot ask for millions of cells.

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "tools/document_tools/sheet_model.hpp"
#include "tools/document_tools/sheet_xml.hpp"
#include "tools/document_tools/zip_entries.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace {

constexpr std::uint64_t kMaxOdsCells = 5'000'000;
constexpr std::uint64_t kMaxOdsRows = 1'048'576;
constexpr std::uint64_t kMaxOdsCols = 16'384;

void ods_append_text(const pugi::xml_node& n, std::string& out) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (xml::is_named(c, "s")) {
      out.append(xml::attr(c, "c").as_uint(1), ' ');
    } else if (xml::is_named(c, "tab")) {
      out += '\t';
    } else if (xml::is_named(c, "line-break")) {
      out += '\n';
    } else if (c.type() == pugi::node_element && !xml::is_named(c, "annotation")) {
      ods_append_text(c, out);
    }
  }
}

// The value of a cell element, or false when it holds none.
bool ods_cell_value(const pugi::xml_node& c, SheetCell& cell) {
  const std::string_view type = xml::attr(c, "value-type").value();
  if (type == "float" || type == "percentage" || type == "currency") {
    cell.kind = SheetCell::Kind::Float;
    cell.number = xml::attr(c, "value").as_double();
  } else if (type == "boolean") {
    cell.kind = SheetCell::Kind::Bool;
    cell.flag = std::string_view(xml::attr(c, "boolean-value").value()) == "true";
  } else if (type == "date") {
    cell.kind = SheetCell::Kind::DateText;
    cell.text = xml::attr(c, "date-value").value();
  } else if (type == "time") {
    cell.kind = SheetCell::Kind::DateText;
    cell.text = xml::attr(c, "time-value").value();
  } else {
    bool any = false;
    std::string text;
    if (auto sv = xml::attr(c, "string-value")) {
      text = sv.value();
      any = true;
    } else {
      for (auto p : c.children()) {
        if (!xml::is_named(p, "p")) continue;
        if (any) text += '\n';
        ods_append_text(p, text);
        any = true;
      }
    }
    if (!any && type.empty()) return false;
    cell.kind = SheetCell::Kind::String;
    cell.text = std::move(text);
  }
  return true;
}

struct OdsReadState {
  std::vector<SheetCell>& cells;
  std::uint64_t row = 0;
  std::string error;
};

bool ods_read_row(const pugi::xml_node& row, OdsReadState& st) {
  const std::uint64_t repeat_rows = std::max<std::uint64_t>(1, xml::attr(row, "number-rows-repeated").as_ullong(1));
  std::vector<std::pair<std::uint64_t, SheetCell>> row_cells;
  std::uint64_t col = 0;
  for (auto c : row.children()) {
    if (!xml::is_named(c, "table-cell") && !xml::is_named(c, "covered-table-cell")) continue;
    const std::uint64_t repeat = std::max<std::uint64_t>(1, xml::attr(c, "number-columns-repeated").as_ullong(1));
    SheetCell cell;
    if (ods_cell_value(c, cell)) {
      if (col + repeat > kMaxOdsCols) {
        st.error = fmt::format("more than {} columns", kMaxOdsCols);
        return false;
      }
      for (std::uint64_t i = 0; i < repeat; ++i) row_cells.emplace_back(col + i, cell);
    }
    col += repeat;
  }
  if (!row_cells.empty()) {
    if (st.row + repeat_rows > kMaxOdsRows || st.cells.size() + repeat_rows * row_cells.size() > kMaxOdsCells) {
      st.error = fmt::format("more than {} cells with values", kMaxOdsCells);
      return false;
    }
    for (std::uint64_t r = 0; r < repeat_rows; ++r) {
      for (const auto& [c, cell] : row_cells) {
        SheetCell placed = cell;
        placed.row = static_cast<std::uint32_t>(st.row + r);
        placed.col = static_cast<std::uint32_t>(c);
        st.cells.push_back(std::move(placed));
      }
    }
  }
  st.row += repeat_rows;
  return true;
}

bool ods_read_rows(const pugi::xml_node& parent, OdsReadState& st) {
  for (auto n : parent.children()) {
    if (xml::is_named(n, "table-row")) {
      if (!ods_read_row(n, st)) return false;
    } else if (xml::is_named(n, "table-row-group") || xml::is_named(n, "table-header-rows") ||
               xml::is_named(n, "table-rows")) {
      if (!ods_read_rows(n, st)) return false;
    }
  }
  return true;
}

struct OdsDocument {
  pugi::xml_document doc;
  std::vector<pugi::xml_node> tables;
};

}  // namespace

WorkbookOpen open_ods_workbook(std::string_view bytes) {
  auto entries = read_zip_entries(bytes, [](std::string_view name) { return name == "content.xml"; });
  if (!entries) return std::unexpected(entries.error().text);
  auto it = entries->find("content.xml");
  if (it == entries->end()) return std::unexpected(std::string("missing content.xml"));
  auto d = std::make_shared<OdsDocument>();
  std::string error;
  if (!xml::load_part(d->doc, it->second, error)) return std::unexpected("content.xml: " + error);
  auto sheet_root = xml::child(xml::child(xml::child(d->doc, "document-content"), "body"), "spreadsheet");
  if (!sheet_root) return std::unexpected(std::string("content.xml holds no spreadsheet"));
  OpenedWorkbook out;
  for (auto t : sheet_root.children()) {
    if (!xml::is_named(t, "table")) continue;
    d->tables.push_back(t);
    out.sheet_names.emplace_back(xml::attr(t, "name").value());
  }
  out.read_sheet = [d](std::size_t i) -> std::expected<std::vector<SheetCell>, std::string> {
    std::vector<SheetCell> cells;
    OdsReadState st{cells};
    if (!ods_read_rows(d->tables[i], st)) return std::unexpected(st.error);
    return cells;
  };
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
