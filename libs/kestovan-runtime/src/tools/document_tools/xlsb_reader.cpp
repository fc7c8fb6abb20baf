// Excel binary workbooks (.xlsb): the same ZIP parts as .xlsx, each a stream of BIFF12 records
// (a type and a size, both 7-bit varints, then the payload). Only the records that carry
// sheets, the date system, shared strings, number formats and cell values are read.

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kestovan/base/utf8.hpp"
#include "tools/document_tools/sheet_model.hpp"
#include "tools/document_tools/workbook_package.hpp"

namespace kestovan::runtime::tools::document_tools {

namespace {

enum : std::uint32_t {
  kBrtRowHdr = 0,
  kBrtCellBlank = 1,
  kBrtCellRk = 2,
  kBrtCellError = 3,
  kBrtCellBool = 4,
  kBrtCellReal = 5,
  kBrtCellSt = 6,
  kBrtCellIsst = 7,
  kBrtFmlaString = 8,
  kBrtFmlaNum = 9,
  kBrtFmlaBool = 10,
  kBrtFmlaError = 11,
  kBrtSstItem = 19,
  kBrtFmt = 44,
  kBrtXf = 47,
  kBrtWbProp = 153,
  kBrtBundleSh = 156,
  kBrtBeginCellXfs = 617,
  kBrtEndCellXfs = 618,
};

struct Biff12Record {
  std::uint32_t type = 0;
  std::string_view data;
};

// Walks the records of one part; `next` fails on a record that runs past the part's end.
class Biff12Stream {
 public:
  explicit Biff12Stream(std::string_view bytes) : bytes_(bytes) {}
  // True with a record, false at the end; an error text when the stream is cut.
  std::expected<bool, std::string> next(Biff12Record& rec) {
    if (pos_ >= bytes_.size()) return false;
    std::uint32_t type = 0, size = 0;
    if (!varint(type, 2) || !varint(size, 4)) return std::unexpected(std::string("cut record header"));
    if (size > bytes_.size() - pos_) return std::unexpected(fmt::format("record {} runs past the part's end", type));
    rec.type = type;
    rec.data = bytes_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  bool varint(std::uint32_t& out, int max_bytes) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= bytes_.size()) return false;
      const auto b = static_cast<unsigned char>(bytes_[pos_++]);
      out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return true;
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A little-endian reader over one record's payload.
class Biff12Reader {
 public:
  explicit Biff12Reader(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  template <class T>
  T get() {
    T v{};
    if (d_.size() - pos_ < sizeof(T) || pos_ > d_.size()) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, d_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // XLWideString: a count of UTF-16 units and the units; `nullable` admits 0xFFFFFFFF.
  std::string wide_string(bool nullable = false) {
    const auto count = get<std::uint32_t>();
    if (!ok_ || (nullable && count == 0xFFFFFFFFu)) return {};
    if (count > (d_.size() - pos_) / 2) {
      ok_ = false;
      return {};
    }
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
      char32_t u = get<std::uint16_t>();
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
        std::uint16_t low;
        std::memcpy(&low, d_.data() + pos_, 2);
        if (low >= 0xDC00 && low < 0xE000) {
          pos_ += 2;
          ++i;
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
      }
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
      base::utf8::append(out, u);
    }
    return out;
  }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

std::string biff12_error_name(std::uint8_t code) {
  switch (code) {
    case 0x00: return "Null";
    case 0x07: return "Div0";
    case 0x0F: return "Value";
    case 0x17: return "Ref";
    case 0x1D: return "Name";
    case 0x24: return "Num";
    case 0x2A: return "NA";
    case 0x2B: return "GettingData";
    default: return "Value";
  }
}

double biff12_rk(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    v = std::bit_cast<double>(bits);
  }
  return (rk & 1) ? v / 100 : v;
}

struct XlsbParts {
  WorkbookPackage package;
  std::vector<std::string> shared;
  std::vector<DateFormatKind> xf_kinds;
  std::vector<std::string> sheet_parts;
};

std::expected<std::vector<SheetCell>, std::string> read_xlsb_sheet(const XlsbParts& p, std::size_t index) {
  auto it = p.package.parts.find(p.sheet_parts[index]);
  if (it == p.package.parts.end()) return std::unexpected(fmt::format("missing part {}", p.sheet_parts[index]));
  std::vector<SheetCell> cells;
  Biff12Stream stream(it->second);
  Biff12Record rec;
  std::uint32_t row = 0;
  for (;;) {
    auto more = stream.next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (rec.type == kBrtRowHdr) {
      Biff12Reader r(rec.data);
      row = r.get<std::uint32_t>();
      continue;
    }
    if (rec.type == kBrtCellBlank || rec.type > kBrtFmlaError) continue;
    Biff12Reader r(rec.data);
    SheetCell cell;
    cell.row = row;
    cell.col = r.get<std::uint32_t>();
    const std::uint32_t style = r.get<std::uint32_t>() & 0xFFFFFFu;
    auto number = [&](double d) {
      const DateFormatKind kind = style < p.xf_kinds.size() ? p.xf_kinds[style] : DateFormatKind{};
      cell.kind = kind.is_date ? SheetCell::Kind::DateSerial : SheetCell::Kind::Float;
      cell.number = d;
      cell.flag = kind.is_duration;
    };
    switch (rec.type) {
      case kBrtCellRk: number(biff12_rk(r.get<std::uint32_t>())); break;
      case kBrtCellReal:
      case kBrtFmlaNum: number(r.get<double>()); break;
      case kBrtCellError:
      case kBrtFmlaError:
        cell.kind = SheetCell::Kind::Error;
        cell.text = biff12_error_name(r.get<std::uint8_t>());
        break;
      case kBrtCellBool:
      case kBrtFmlaBool:
        cell.kind = SheetCell::Kind::Bool;
        cell.flag = r.get<std::uint8_t>() != 0;
        break;
      case kBrtCellSt:
      case kBrtFmlaString:
        cell.kind = SheetCell::Kind::String;
        cell.text = r.wide_string();
        break;
      case kBrtCellIsst: {
        const auto idx = r.get<std::uint32_t>();
        if (r.ok() && idx >= p.shared.size()) return std::unexpected(fmt::format("shared string {} out of range", idx));
        cell.kind = SheetCell::Kind::String;
        if (r.ok()) cell.text = p.shared[idx];
        break;
      }
      default: break;
    }
    if (!r.ok()) return std::unexpected(fmt::format("cut cell record {}", rec.type));
    cells.push_back(std::move(cell));
  }
  return cells;
}

}  // namespace

WorkbookOpen open_xlsb_workbook(std::string_view bytes) {
  auto package = open_workbook_package(bytes, ".bin");
  if (!package) return std::unexpected(package.error());
  auto p = std::make_shared<XlsbParts>();
  p->package = std::move(*package);
  const auto& parts = p->package.parts;
  const auto& targets = p->package.targets;
  OpenedWorkbook out;
  Biff12Stream stream(parts.at(p->package.workbook));
  Biff12Record rec;
  for (;;) {
    auto more = stream.next(rec);
    if (!more) return std::unexpected("xl/workbook.bin: " + more.error());
    if (!*more) break;
    Biff12Reader r(rec.data);
    if (rec.type == kBrtWbProp) {
      out.is_1904 = (r.get<std::uint32_t>() & 1) != 0;
    } else if (rec.type == kBrtBundleSh) {
      r.get<std::uint32_t>();  // visibility
      r.get<std::uint32_t>();  // tab id
      const std::string rel_id = r.wide_string(true);
      std::string name = r.wide_string();
      if (!r.ok()) return std::unexpected(std::string("xl/workbook.bin: cut sheet record"));
      auto target = targets.find(rel_id);
      out.sheet_names.push_back(std::move(name));
      p->sheet_parts.push_back(target == targets.end() ? std::string() : target->second);
    }
  }
  if (auto sst = parts.find("xl/sharedStrings.bin"); sst != parts.end()) {
    Biff12Stream s(sst->second);
    for (;;) {
      auto more = s.next(rec);
      if (!more) return std::unexpected("shared strings: " + more.error());
      if (!*more) break;
      if (rec.type != kBrtSstItem) continue;
      Biff12Reader r(rec.data);
      r.get<std::uint8_t>();  // rich-text and phonetic flags; the runs that follow the text are not needed
      p->shared.push_back(r.wide_string());
      if (!r.ok()) return std::unexpected(std::string("shared strings: cut string record"));
    }
  }
  if (auto styles = parts.find("xl/styles.bin"); styles != parts.end()) {
    Biff12Stream s(styles->second);
    std::unordered_map<unsigned, DateFormatKind> custom;
    bool in_cell_xfs = false;
    for (;;) {
      auto more = s.next(rec);
      if (!more) return std::unexpected("styles: " + more.error());
      if (!*more) break;
      Biff12Reader r(rec.data);
      if (rec.type == kBrtFmt) {
        const auto id = r.get<std::uint16_t>();
        custom[id] = classify_number_format(r.wide_string());
      } else if (rec.type == kBrtBeginCellXfs) {
        in_cell_xfs = true;
      } else if (rec.type == kBrtEndCellXfs) {
        in_cell_xfs = false;
      } else if (rec.type == kBrtXf && in_cell_xfs) {
        r.get<std::uint16_t>();  // parent
        const unsigned id = r.get<std::uint16_t>();
        auto it = custom.find(id);
        p->xf_kinds.push_back(it != custom.end() ? it->second : classify_builtin_number_format(id));
      }
    }
  }
  out.read_sheet = [p](std::size_t i) { return read_xlsb_sheet(*p, i); };
  return out;
}

}  // namespace kestovan::runtime::tools::document_tools
