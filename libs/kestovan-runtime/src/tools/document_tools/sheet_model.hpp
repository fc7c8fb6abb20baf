#pragma once
// The workbook model the spreadsheet readers fill and the spreadsheet text renders: sheet
// names in workbook order and, read on demand, each sheet's cells with values.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::runtime::tools::document_tools {

struct SheetCell {
  enum class Kind { Int, Float, String, Bool, DateSerial, DateText, Error };
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  Kind kind = Kind::String;
  double number = 0;        // Float and DateSerial
  std::int64_t integer = 0;  // Int
  bool flag = false;        // Bool; for DateSerial, whether the value is a duration
  std::string text;         // String, DateText, and the error's name for Error
};

struct OpenedWorkbook {
  std::vector<std::string> sheet_names;
  bool is_1904 = false;
  // The cells with values of sheet i (position in sheet_names), or the reader's error text.
  std::function<std::expected<std::vector<SheetCell>, std::string>(std::size_t)> read_sheet;
};

using WorkbookOpen = std::expected<OpenedWorkbook, std::string>;

// The readers of the four formats; each keeps its own copy of what it needs of `bytes`.
WorkbookOpen open_xlsx_workbook(std::string_view bytes);
WorkbookOpen open_xlsb_workbook(std::string_view bytes);
WorkbookOpen open_xls_workbook(std::string_view bytes);
WorkbookOpen open_ods_workbook(std::string_view bytes);

// The name after "#ERR:" of an error value written as in a cell ("#DIV/0!" gives "Div0"), or
// "Value" for one this reader does not know.
std::string sheet_error_name(std::string_view shown);

// Whether a number format code shows a date or time, and whether it shows a duration.
struct DateFormatKind {
  bool is_date = false;
  bool is_duration = false;
};
DateFormatKind classify_number_format(std::string_view code);
DateFormatKind classify_builtin_number_format(unsigned id);

}  // namespace kestovan::runtime::tools::document_tools
