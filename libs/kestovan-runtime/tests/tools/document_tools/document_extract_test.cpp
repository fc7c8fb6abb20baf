#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/document_tools.hpp"
#include "support/temp_dir.hpp"
#include "tools/document_tools/document_fixtures.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools::document_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Biff12Writer;
using tools::testing::run_tool;
using tools::testing::shown;

constexpr std::string_view kSheetNote =
    "Note: extracted values are usually cached results; original Excel formulas may not appear.\n\n";

// The workbooks, PDF and legacy .xls the Python libraries write, once for the whole suite.
constexpr const char* kPythonFixtures = R"PY(
import sys, os, re, zipfile, datetime
import openpyxl, xlwt
from openpyxl.utils.datetime import CALENDAR_MAC_1904
from reportlab.pdfgen import canvas
out = sys.argv[1]

def with_cached_values(path, cached):
    # openpyxl writes formulas without results; a spreadsheet application stores them.
    with zipfile.ZipFile(path) as z:
        parts = [(i, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for info, data in parts:
            if info.filename.startswith('xl/worksheets/'):
                text = data.decode()
                for f, v in cached:
                    text = re.sub(r'<f>' + re.escape(f) + r'</f>(<v\s*/>|<v></v>)?', '<f>' + f + '</f><v>' + v + '</v>', text)
                data = text.encode()
            z.writestr(info, data)

wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'First'
ws['C5'] = 'head'; ws['D5'] = 3.0; ws['E5'] = -7
ws['C6'] = True; ws['D6'] = '#DIV/0!'; ws['E6'] = 0.25
ws['C7'] = '=SUM(D5:E5)'; ws['D7'] = datetime.datetime(2023, 3, 15, 12, 0)
ws['E7'] = 'a\tb'; ws['F7'] = 'say "hi"\nbye'; ws['G7'] = 'plain "q"'
ws['C8'] = '#N/A'; ws['D8'] = 1e21
wb.create_sheet('Second')['A1'] = 'only'
wb.create_sheet('Third')
wb.save(os.path.join(out, 'book.xlsx'))
with_cached_values(os.path.join(out, 'book.xlsx'), [('SUM(D5:E5)', '-4')])

wb = openpyxl.Workbook()
wb.epoch = CALENDAR_MAC_1904
wb.active.title = 'Mac'
wb.active['A1'] = datetime.datetime(2024, 1, 1)
wb.active['B1'] = datetime.timedelta(hours=36)
wb.save(os.path.join(out, 'mac1904.xlsx'))

wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet('Big')
ws.append(['c%d' % i for i in range(110)])
for r in range(1, 2100):
    ws.append([r])
wb.save(os.path.join(out, 'big.xlsx'))

wb = openpyxl.Workbook(write_only=True)
for i in range(25):
    wb.create_sheet('S%d' % (i + 1)).append([i + 1])
wb.save(os.path.join(out, 'many.xlsx'))

book = xlwt.Workbook()
s = book.add_sheet('Legacy')
s.write(0, 0, 'name'); s.write(0, 1, 42); s.write(1, 0, 'pi'); s.write(1, 1, 3.5)
s.write(2, 0, datetime.date(2024, 2, 29), xlwt.easyxf(num_format_str='YYYY-MM-DD'))
book.add_sheet('Other').write(3, 2, 'deep')
book.save(os.path.join(out, 'legacy.xls'))

c = canvas.Canvas(os.path.join(out, 'doc.pdf'))
c.drawString(72, 720, 'Hello PDF world'); c.showPage()
c.drawString(72, 720, 'Second page here'); c.showPage()
c.save()
)PY";

std::string docx_of(const std::string& body) {
  return testing::zip_of({{"[Content_Types].xml", "<Types/>"},
                          {"word/document.xml", "<?xml version=\"1.0\"?><w:document><w:body>" + body +
                                                    "</w:body></w:document>"}});
}

std::string ods_of(const std::string& tables) {
  return testing::zip_of(
      {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
       {"content.xml",
        "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\">"
        "<office:body><office:spreadsheet>" +
            tables + "</office:spreadsheet></office:body></office:document-content>"}});
}

// A two-sheet .xlsb: shared strings, a date style, every cell record kind.
std::string xlsb_fixture(bool second_sheet_part = true) {
  Biff12Writer wb;
  wb.record(153, Biff12Writer::u32(0) + Biff12Writer::u32(0) + Biff12Writer::wide(""));
  wb.record(156, Biff12Writer::u32(0) + Biff12Writer::u32(1) + Biff12Writer::wide("rId1") + Biff12Writer::wide("Data"));
  wb.record(156, Biff12Writer::u32(0) + Biff12Writer::u32(2) + Biff12Writer::wide("rId2") + Biff12Writer::wide("Empty"));
  Biff12Writer sst;
  sst.record(19, std::string(1, '\0') + Biff12Writer::wide("shared text"));
  Biff12Writer styles;
  styles.record(617, Biff12Writer::u32(2));
  styles.record(47, Biff12Writer::u16(0) + Biff12Writer::u16(0) + std::string(12, '\0'));
  styles.record(47, Biff12Writer::u16(0) + Biff12Writer::u16(14) + std::string(12, '\0'));
  styles.record(618, "");
  Biff12Writer sheet;
  sheet.record(0, Biff12Writer::u32(1) + std::string(13, '\0'));  // row 2
  sheet.record(7, Biff12Writer::cell(1) + Biff12Writer::u32(0));  // B2 shared string
  sheet.record(2, Biff12Writer::cell(2) + Biff12Writer::u32((12u << 2) | 2));  // C2 RK integer 12
  sheet.record(2, Biff12Writer::cell(3) + Biff12Writer::u32((1234u << 2) | 3));  // D2 RK 12.34
  sheet.record(0, Biff12Writer::u32(2) + std::string(13, '\0'));  // row 3
  sheet.record(5, Biff12Writer::cell(1) + Biff12Writer::f64(2.5));
  sheet.record(4, Biff12Writer::cell(2) + std::string(1, '\1'));
  sheet.record(3, Biff12Writer::cell(3) + std::string(1, '\x07'));
  sheet.record(5, Biff12Writer::cell(4, 1) + Biff12Writer::f64(45000.5));
  sheet.record(0, Biff12Writer::u32(3) + std::string(13, '\0'));  // row 4
  sheet.record(6, Biff12Writer::cell(1) + Biff12Writer::wide("inline\tcell"));
  sheet.record(9, Biff12Writer::cell(2) + Biff12Writer::f64(-4) + Biff12Writer::u16(0));  // cached formula number
  sheet.record(8, Biff12Writer::cell(3) + Biff12Writer::wide("by formula") + Biff12Writer::u16(0));
  sheet.record(11, Biff12Writer::cell(4) + std::string(1, '\x2A'));
  const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.bin\"/>"
      "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.bin\"/></Relationships>";
  return testing::zip_of({{"xl/workbook.bin", wb.bytes()},
                          {"xl/_rels/workbook.bin.rels", rels},
                          {"xl/sharedStrings.bin", sst.bytes()},
                          {"xl/styles.bin", styles.bytes()},
                          {"xl/worksheets/sheet1.bin", sheet.bytes()},
                          {second_sheet_part ? "xl/worksheets/sheet2.bin" : "xl/worksheets/other.bin", ""}});
}

class DocumentExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new test::TempDir();
    auto [status, out] = testing::run_python(kPythonFixtures, {fixtures_->path().string()});
    ASSERT_EQ(status, 0) << out;
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override { root_ = fs::canonical(ws_.path()); }

  // A fixture of the suite copied into the workspace under `name`.
  void place(const std::string& fixture, const std::string& name) {
    fs::create_directories((root_ / name).parent_path());
    fs::copy_file(fixtures_->path() / fixture, root_ / name, fs::copy_options::overwrite_existing);
  }

  ToolOutcome extract(json input) { return run_tool(tool_document_extract(input, root_, std::nullopt)); }
  ToolOutcome extract_path(const std::string& path) { return extract(json{{"path", path}}); }
  std::string framed(const std::string& name, const std::string& text) {
    return "document_extract: " + (root_ / name).string() + "\n---\n" + text;
  }

  static test::TempDir* fixtures_;
  test::TempDir ws_;
  fs::path root_;
};

test::TempDir* DocumentExtractTest::fixtures_ = nullptr;

TEST_F(DocumentExtractTest, XlsxSheetsRangesValuesAndQuoting) {
  place("book.xlsx", "uploads/book.xlsx");
  const std::string expected =
      "Format: spreadsheet (3 sheet(s) total; showing up to 8).\n" + std::string(kSheetNote) +
      "\n## Sheet: First\n"
      "head\t3\t-7\t\t\n"
      "true\t#ERR:Div0\t0.25\t\t\n"
      "-4\tExcelDateTime { value: 45000.5, datetime_type: DateTime, is_1904: false }\t\"a\tb\"\t"
      "\"say \"\"hi\"\"\nbye\"\tplain \"q\"\n"
      "#ERR:NA\t1000000000000000000000\t\t\t\n"
      "\n"
      "\n## Sheet: Second\nonly\n\n"
      "\n## Sheet: Third\n\n";
  EXPECT_EQ(shown(extract_path("uploads/book.xlsx")), "ok: " + framed("uploads/book.xlsx", expected));
}

TEST_F(DocumentExtractTest, SerialDatesOfA1904WorkbookAndDurations) {
  place("mac1904.xlsx", "mac.xlsx");
  auto r = extract_path("mac.xlsx");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("\n## Sheet: Mac\nExcelDateTime { value: 43830.0, datetime_type: DateTime, is_1904: true }\t"
                    "ExcelDateTime { value: 1.5, datetime_type: TimeDelta, is_1904: true }\n"),
            std::string::npos)
      << *r;
}

TEST_F(DocumentExtractTest, LimitsClampAndFallBackToTheirDefaults) {
  place("big.xlsx", "big.xlsx");
  place("many.xlsx", "many.xlsx");
  struct Case {
    json rows, cols;
    std::string line;
  } cases[] = {
      {nullptr, nullptr, "(truncated: sheet size 2100\u00d7110, showing 400\u00d740)\n"},
      {0, 0, "(truncated: sheet size 2100\u00d7110, showing 1\u00d71)\n"},
      {5000, 500, "(truncated: sheet size 2100\u00d7110, showing 2000\u00d7100)\n"},
      {-1, 2.5, "(truncated: sheet size 2100\u00d7110, showing 400\u00d740)\n"},
      {"3", 5.0, "(truncated: sheet size 2100\u00d7110, showing 400\u00d740)\n"},
      {3, 2, "(truncated: sheet size 2100\u00d7110, showing 3\u00d72)\n"},
  };
  for (const auto& c : cases) {
    json input{{"path", "big.xlsx"}};
    if (!c.rows.is_null()) input["max_rows_per_sheet"] = c.rows;
    if (!c.cols.is_null()) input["max_cols"] = c.cols;
    auto r = extract(input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->ends_with(c.line + "\n")) << input.dump() << "\n" << r->substr(r->size() - 200);
  }
  auto three_rows = extract(json{{"path", "big.xlsx"}, {"max_rows_per_sheet", 3}, {"max_cols", 2}});
  ASSERT_TRUE(three_rows);
  EXPECT_NE(three_rows->find("\n## Sheet: Big\nc0\tc1\n1\t\n2\t\n(truncated"), std::string::npos) << *three_rows;

  struct SheetCase {
    json limit;
    std::string format_line;
    std::size_t sections;
  } sheet_cases[] = {
      {0, "showing up to 1).", 1}, {50, "showing up to 20).", 20}, {-1, "showing up to 8).", 8},
      {2.5, "showing up to 8).", 8}, {"3", "showing up to 8).", 8}, {3, "showing up to 3).", 3},
  };
  for (const auto& c : sheet_cases) {
    auto r = extract(json{{"path", "many.xlsx"}, {"max_sheets", c.limit}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->find("Format: spreadsheet (25 sheet(s) total; " + c.format_line), std::string::npos) << c.limit;
    std::size_t sections = 0;
    for (auto at = r->find("## Sheet: "); at != std::string::npos; at = r->find("## Sheet: ", at + 1)) ++sections;
    EXPECT_EQ(sections, c.sections) << c.limit;
  }
}

TEST_F(DocumentExtractTest, LegacyXlsOdsAndXlsb) {
  place("legacy.xls", "legacy.xls");
  auto xls = extract_path("legacy.xls");
  ASSERT_TRUE(xls) << xls.error();
  EXPECT_NE(xls->find("(2 sheet(s) total; showing up to 8)"), std::string::npos) << *xls;
  EXPECT_NE(xls->find("\n## Sheet: Legacy\nname\t42\npi\t3.5\n2024-02-29\t\n\n"), std::string::npos) << *xls;
  EXPECT_NE(xls->find("\n## Sheet: Other\ndeep\n\n"), std::string::npos) << *xls;

  testing::write_bytes(
      root_ / "calc.ods",
      ods_of("<table:table table:name=\"Calc\">"
             "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
             "table:number-columns-repeated=\"1024\"/></table:table-row>"
             "<table:table-row><table:table-cell table:number-columns-repeated=\"2\"/>"
             "<table:table-cell office:value-type=\"float\" office:value=\"3\"><text:p>3</text:p></table:table-cell>"
             "<table:table-cell office:value-type=\"string\"><text:p>two<text:s text:c=\"2\"/>words</text:p>"
             "<text:p>next</text:p></table:table-cell>"
             "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"false\"/>"
             "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-05-01T10:30:00\"/>"
             "<table:table-cell table:number-columns-repeated=\"16000\"/></table:table-row>"
             "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell "
             "table:number-columns-repeated=\"2\"/><table:table-cell office:value-type=\"percentage\" "
             "office:value=\"0.5\"/></table:table-row>"
             "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell/></table:table-row>"
             "</table:table><table:table table:name=\"Blank\"/>"));
  EXPECT_EQ(shown(extract_path("calc.ods")),
            "ok: " + framed("calc.ods", "Format: spreadsheet (2 sheet(s) total; showing up to 8).\n" +
                                            std::string(kSheetNote) +
                                            "\n## Sheet: Calc\n3\t\"two  words\nnext\"\tfalse\t2024-05-01T10:30:00\n"
                                            "0.5\t\t\t\n0.5\t\t\t\n\n"
                                            "\n## Sheet: Blank\n\n"));

  testing::write_bytes(root_ / "binary.xlsb", xlsb_fixture());
  EXPECT_EQ(shown(extract_path("binary.xlsb")),
            "ok: " + framed("binary.xlsb",
                            "Format: spreadsheet (2 sheet(s) total; showing up to 8).\n" + std::string(kSheetNote) +
                                "\n## Sheet: Data\n"
                                "shared text\t12\t12.34\t\n"
                                "2.5\ttrue\t#ERR:Div0\tExcelDateTime { value: 45000.5, datetime_type: DateTime, "
                                "is_1904: false }\n"
                                "\"inline\tcell\"\t-4\tby formula\t#ERR:NA\n\n"
                                "\n## Sheet: Empty\n\n"));
  // A shown sheet that cannot be read fails the whole call; no partial text comes back.
  testing::write_bytes(root_ / "broken.xlsb", xlsb_fixture(false));
  EXPECT_EQ(shown(extract_path("broken.xlsb")), "error: sheet Empty: missing part xl/worksheets/sheet2.bin");
}

TEST_F(DocumentExtractTest, UpperCaseExtensionTriesTheFormatsInTurn) {
  place("book.xlsx", "LOUD.XLSX");
  auto r = extract_path("LOUD.XLSX");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("## Sheet: First\nhead\t3"), std::string::npos);
  testing::write_bytes(root_ / "junk.XLS", "not a workbook at all");
  EXPECT_EQ(shown(extract_path("junk.XLS")), "error: spreadsheet: Cannot detect file format");
  // A format chosen by its extension is not retried as another.
  place("book.xlsx", "wrong.xls");
  auto wrong = extract_path("wrong.xls");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("spreadsheet: ")) << wrong.error();
  EXPECT_NE(wrong.error(), "spreadsheet: Cannot detect file format");
}

TEST_F(DocumentExtractTest, WordAndPdfText) {
  testing::write_bytes(root_ / "note.docx",
                       docx_of("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">"
                               "big &amp; small</w:t></w:r><w:r><w:t></w:t></w:r></w:p>"));
  EXPECT_EQ(shown(extract_path("note.docx")), "ok: " + framed("note.docx", "Hello big &amp; small "));
  testing::write_bytes(root_ / "empty.docx", testing::zip_of({{"word/other.xml", "<x/>"}}));
  EXPECT_EQ(shown(extract_path("empty.docx")), "error: docx: missing word/document.xml");
  testing::write_bytes(root_ / "flat.docx", "plain text, no archive");
  auto flat = extract_path("flat.docx");
  ASSERT_FALSE(flat);
  EXPECT_TRUE(flat.error().starts_with("docx zip: ")) << flat.error();

  place("doc.pdf", "doc.pdf");
  auto pdf = extract_path("doc.pdf");
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_TRUE(pdf->starts_with(framed("doc.pdf", ""))) << *pdf;
  EXPECT_NE(pdf->find("Hello PDF world"), std::string::npos) << *pdf;
  EXPECT_LT(pdf->find("Hello PDF world"), pdf->find("Second page here")) << *pdf;
  testing::write_bytes(root_ / "bad.pdf", "%PDF-1.4 broken");
  auto bad = extract_path("bad.pdf");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("pdf: ")) << bad.error();
}

TEST_F(DocumentExtractTest, RefusalsAndTheSizeCap) {
  fs::create_directories(root_ / "uploads");
  tools::testing::put_file(root_ / "notes.TXT");
  tools::testing::put_file(root_ / ".xlsx");
  struct Case {
    json input;
    std::string expected;
  } cases[] = {
      {json::array(), "error: Missing 'path' parameter"},
      {json{{"path", 3}}, "error: Missing 'path' parameter"},
      {json{{"path", "uploads"}}, "error: Path is a directory. Pass a file path such as uploads/your.xlsx."},
      {json{{"path", "notes.TXT"}},
       "error: Unsupported extension 'txt'. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, or .docx."},
      {json{{"path", ".xlsx"}},
       "error: Unsupported extension ''. Use document_extract with .xlsx, .xls, .xlsb, .ods, .pdf, or .docx."},
      {json{{"path", "../outside.xlsx"}}, "error: Path traversal denied: '..' components are forbidden"},
      {json{{"path", "missing.xlsx"}}, "error: Failed to read file: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(extract(c.input)), c.expected) << c.input.dump();
  test::TempDir outside;
  place("book.xlsx", "inside.xlsx");
  fs::copy_file(root_ / "inside.xlsx", outside / "secret.xlsx");
  fs::create_symlink(outside / "secret.xlsx", root_ / "link.xlsx");
  auto linked = extract_path("link.xlsx");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("Access denied")) << linked.error();
  EXPECT_EQ(shown(run_tool(tool_document_extract(json{{"path", "a.xlsx"}}, std::nullopt, std::nullopt))),
            "error: document_extract requires a workspace root");

  // Sparse files: the size is known from the descriptor before anything is read.
  fs::resize_file((tools::testing::put_file(root_ / "exact.pdf", ""), root_ / "exact.pdf"), kMaxDocumentBytes);
  auto exact = extract_path("exact.pdf");
  ASSERT_FALSE(exact);
  EXPECT_TRUE(exact.error().starts_with("pdf: ")) << exact.error();
  fs::resize_file((tools::testing::put_file(root_ / "over.pdf", ""), root_ / "over.pdf"), kMaxDocumentBytes + 1);
  EXPECT_EQ(shown(extract_path("over.pdf")), "error: File too large (20971521 bytes; max 20 MB).");
}

TEST_F(DocumentExtractTest, LongAnswersAreCutOnACharacterBoundary) {
  const std::string note = "\n\n[Output truncated to 450000 characters.]";
  EXPECT_EQ(truncate_output(std::string(450000, 'a')), std::string(450000, 'a'));
  EXPECT_EQ(truncate_output(std::string(450001, 'a')), std::string(450000, 'a') + note);
  // "é" takes two bytes; byte 450000 falls inside the last one kept whole.
  EXPECT_EQ(truncate_output(std::string(449999, 'a') + "\xc3\xa9zz"), std::string(449999, 'a') + note);

  const std::string heading = framed("long.docx", "");
  const std::string run(450000 - heading.size() + 1, 'w');
  testing::write_bytes(root_ / "long.docx", docx_of("<w:r><w:t>" + run + "</w:t></w:r>"));
  auto r = extract_path("long.docx");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (heading + run).substr(0, 450000) + note);
}

TEST_F(DocumentExtractTest, ArchivesAreBoundedInEntriesAndUnpackedSize) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (int i = 0; i < 10'000; ++i) parts.emplace_back("word/media/p" + std::to_string(i), "");
  parts.emplace_back("word/document.xml", "<w:t>late</w:t>");
  testing::write_bytes(root_ / "crowded.docx", testing::zip_of(parts));
  EXPECT_EQ(shown(extract_path("crowded.docx")), "error: docx zip entry: more than 10000 entries");
  parts.erase(parts.begin());
  testing::write_bytes(root_ / "full.docx", testing::zip_of(parts));
  EXPECT_EQ(shown(extract_path("full.docx")), "ok: " + framed("full.docx", "late"));

  // A few hundred kilobytes that would unpack past the bound.
  testing::write_bytes(root_ / "bomb.docx",
                       testing::zip_of({{"word/document.xml", std::string(257u * 1024 * 1024, ' ')}}));
  EXPECT_LT(fs::file_size(root_ / "bomb.docx"), kMaxDocumentBytes);
  EXPECT_EQ(shown(extract_path("bomb.docx")),
            "error: docx read document.xml: archive unpacks to more than 268435456 bytes");
}

}  // namespace
}  // namespace kestovan::runtime::tools::document_tools
