#include "tools/document_tools/workbook_package.hpp"

#include "tools/document_tools/sheet_xml.hpp"
#include "tools/document_tools/zip_entries.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace {

// "xl/" joined with a relationship target, or the target itself when it starts at the root.
std::string package_part_name(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  std::string base = "xl/";
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    base.clear();
  }
  return base + std::string(target);
}

}  // namespace

std::expected<WorkbookPackage, std::string> open_workbook_package(std::string_view bytes, std::string_view suffix) {
  auto entries = read_zip_entries(bytes, [suffix](std::string_view name) {
    return name.starts_with("xl/") && (name.ends_with(suffix) || name.ends_with(".rels"));
  });
  if (!entries) return std::unexpected(entries.error().text);
  WorkbookPackage out;
  out.parts = std::move(*entries);
  out.workbook = "xl/workbook" + std::string(suffix);
  if (!out.parts.contains(out.workbook)) return std::unexpected("missing " + out.workbook);
  auto rels = out.parts.find("xl/_rels/workbook" + std::string(suffix) + ".rels");
  if (rels == out.parts.end()) return out;
  pugi::xml_document doc;
  std::string error;
  if (!xml::load_part(doc, rels->second, error)) return std::unexpected("workbook relationships: " + error);
  for (auto rel : xml::child(doc, "Relationships").children())
    if (xml::is_named(rel, "Relationship"))
      out.targets[rel.attribute("Id").value()] = package_part_name(rel.attribute("Target").value());
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
