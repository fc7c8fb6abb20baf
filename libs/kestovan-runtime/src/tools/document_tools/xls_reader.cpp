// Legacy Excel workbooks (.xls) through FreeXL. FreeXL opens files by name only, so the bytes
// already read go into an anonymous memory file that it opens through /proc/self/fd.

#include <fmt/format.h>
#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "kestovan/base/posix.hpp"
#include "tools/document_tools/sheet_model.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace {

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not accessible";
    case FREEXL_INSUFFICIENT_MEMORY: return "insufficient memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return "not a compound document";
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no BIFF workbook stream";
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "invalid shared string table";
    case FREEXL_CRAFTED_FILE: return "corrupted workbook";
    default: return fmt::format("FreeXL error {}", code);
  }
}

struct XlsHandle {
  base::UniqueFd memory;
  const void* handle = nullptr;
  std::mutex lock;  // the handle has one active sheet at a time
  ~XlsHandle() {
    if (handle) freexl_close(handle);
  }
};

std::expected<std::vector<SheetCell>, std::string> read_xls_sheet(XlsHandle& h, std::size_t index) {
  std::lock_guard guard(h.lock);
  if (int r = freexl_select_active_worksheet(h.handle, static_cast<unsigned short>(index)); r != FREEXL_OK)
    return std::unexpected(freexl_error_text(r));
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (int r = freexl_worksheet_dimensions(h.handle, &rows, &cols); r != FREEXL_OK)
    return std::unexpected(freexl_error_text(r));
  std::vector<SheetCell> cells;
  for (unsigned int row = 0; row < rows; ++row) {
    for (unsigned short col = 0; col < cols; ++col) {
      FreeXL_CellValue v;
      if (int r = freexl_get_cell_value(h.handle, row, col, &v); r != FREEXL_OK)
        return std::unexpected(freexl_error_text(r));
      SheetCell cell;
      cell.row = row;
      cell.col = col;
      switch (v.type) {
        case FREEXL_CELL_INT:
          cell.kind = SheetCell::Kind::Int;
          cell.integer = v.value.int_value;
          break;
        case FREEXL_CELL_DOUBLE:
          cell.kind = SheetCell::Kind::Float;
          cell.number = v.value.double_value;
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
          cell.kind = SheetCell::Kind::String;
          cell.text = v.value.text_value ? v.value.text_value : "";
          break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          // FreeXL gives dates as ISO 8601 text.
          cell.kind = SheetCell::Kind::DateText;
          cell.text = v.value.text_value ? v.value.text_value : "";
          break;
        default: continue;
      }
      cells.push_back(std::move(cell));
    }
  }
  return cells;
}

}  // namespace

WorkbookOpen open_xls_workbook(std::string_view bytes) {
  auto h = std::make_shared<XlsHandle>();
  h->memory = base::UniqueFd(::memfd_create("kestovan-xls", MFD_CLOEXEC));
  if (h->memory.get() < 0) return std::unexpected(fmt::format("memory file: {}", std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(h->memory.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("memory file: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  const std::string path = fmt::format("/proc/self/fd/{}", h->memory.get());
  if (int r = freexl_open(path.c_str(), &h->handle); r != FREEXL_OK) {
    h->handle = nullptr;
    return std::unexpected(freexl_error_text(r));
  }
  OpenedWorkbook out;
  unsigned int count = 0, date_mode = 0;
  if (int r = freexl_get_info(h->handle, FREEXL_BIFF_SHEET_COUNT, &count); r != FREEXL_OK)
    return std::unexpected(freexl_error_text(r));
  if (freexl_get_info(h->handle, FREEXL_BIFF_DATEMODE, &date_mode) == FREEXL_OK)
    out.is_1904 = date_mode == FREEXL_BIFF_DATEMODE_1904;
  for (unsigned int i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (int r = freexl_get_worksheet_name(h->handle, static_cast<unsigned short>(i), &name); r != FREEXL_OK)
      return std::unexpected(freexl_error_text(r));
    out.sheet_names.emplace_back(name ? name : "");
  }
  out.read_sheet = [h](std::size_t i) { return read_xls_sheet(*h, i); };
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
