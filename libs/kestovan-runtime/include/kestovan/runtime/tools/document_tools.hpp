#pragma once
// The document tools: document_extract turns a spreadsheet (.xlsx, .xls, .xlsb, .ods), a PDF or
// a Word file (.docx) into text for the model; spreadsheet_build writes an .xlsx workbook from
// JSON sheets.
//
// Both need a workspace, as the file tools do. A file is opened once beneath its confinement
// root, its size checked on that descriptor, read whole and parsed from memory on the blocking
// pool. A workbook is built whole in memory and only then written through a temporary sibling
// and a rename, so a failed call leaves no file behind.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"

namespace kestovan::runtime::tools {

class ToolRoutingTable;

namespace document_tools {

// The largest file document_extract accepts (the refusal names it as 20 MB).
inline constexpr std::uint64_t kMaxDocumentBytes = 20'971'520;
// The largest answer before it is cut and the truncation note appended.
inline constexpr std::size_t kMaxExtractOutputBytes = 450'000;

// The spreadsheet text of a workbook held in memory. `extension` is the file's extension as
// written: it chooses the format, and any other (an upper-case one included) tries the
// formats in turn.
std::expected<std::string, std::string> extract_spreadsheet_text(std::string_view bytes, std::string_view extension,
                                                                 std::uint64_t max_sheets, std::uint64_t max_rows,
                                                                 std::uint64_t max_cols);

// The text runs of a .docx file's main document part, joined by one blank.
std::expected<std::string, std::string> extract_docx_text(std::string_view bytes);

// The text of a PDF file's pages.
std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes);

// The text cut to kMaxExtractOutputBytes on a character boundary with a note, or unchanged.
std::string truncate_output(std::string text);

// Builds the workbook of `sheets` (the tool's JSON array) in memory and writes it to the
// confined `target`; gives the success text or an error text.
ToolOutcome write_xlsx_from_json(const ConfinedPath& target, const nlohmann::json& sheets);

boost::asio::awaitable<ToolOutcome> tool_document_extract(const nlohmann::json& input,
                                                          std::optional<std::filesystem::path> workspace_root,
                                                          std::optional<std::filesystem::path> library_dir);
boost::asio::awaitable<ToolOutcome> tool_spreadsheet_build(const nlohmann::json& input,
                                                           std::optional<std::filesystem::path> workspace_root);

}  // namespace document_tools

// document_extract and spreadsheet_build in the routing table.
void register_document_tools(ToolRoutingTable& table);

}  // namespace kestovan::runtime::tools
