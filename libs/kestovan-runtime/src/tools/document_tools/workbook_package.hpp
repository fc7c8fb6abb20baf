#pragma once
// The ZIP package shared by .xlsx and .xlsb: the parts under "xl/" and the workbook's
// relationships, which name the part of each sheet.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestovan::runtime::tools::document_tools {

struct WorkbookPackage {
  std::map<std::string, std::string> parts;            // by part name
  std::unordered_map<std::string, std::string> targets;  // relationship id to part name
  std::string workbook;                                // the name of the workbook part
};

// `suffix` is the parts' extension: ".xml" for .xlsx, ".bin" for .xlsb.
std::expected<WorkbookPackage, std::string> open_workbook_package(std::string_view bytes, std::string_view suffix);

}  // namespace kestovan::runtime::tools::document_tools
