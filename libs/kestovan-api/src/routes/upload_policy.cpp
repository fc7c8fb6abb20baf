#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::api {

namespace {

constexpr std::array<std::string_view, 17> kBlockedExtensions = {"exe", "dll", "com", "scr", "msi", "pif",
                                                                 "cpl", "sys", "drv", "app", "deb", "rpm",
                                                                 "dmg", "pkg", "iso", "bat", "cmd"};

constexpr std::array<std::string_view, 136> kAllowedExtensions = {
    "png",   "jpg",        "jpeg",  "jpe",   "gif",     "webp", "bmp",    "ico",    "tif",   "tiff", "heic",     "heif",
    "avif",  "svg",        "mp3",   "wav",   "ogg",     "oga",  "opus",   "flac",   "m4a",   "aac",  "wma",      "mp4",
    "webm",  "mov",        "mkv",   "m4v",   "pdf",     "csv",  "tsv",    "tab",    "txt",   "md",   "markdown", "json",
    "jsonl", "json5",      "xml",   "xsl",   "xslt",    "html", "htm",    "xhtml",  "css",   "js",   "jsx",      "mjs",
    "cjs",   "ts",         "tsx",   "mts",   "cts",     "vue",  "svelte", "php",    "phtml", "py",   "pyw",      "pyi",
    "rb",    "erb",        "java",  "kt",    "kts",     "go",   "rs",     "c",      "h",     "cpp",  "hpp",      "cc",
    "cxx",   "cs",         "swift", "scala", "sc",      "clj",  "cljs",   "edn",    "sh",    "bash", "zsh",      "fish",
    "ps1",   "psm1",       "psd1",  "sql",   "ini",     "cfg",  "conf",   "config", "toml",  "yaml", "yml",      "zip",
    "env",   "properties", "plix",  "lang",  "graphql", "gql",  "r",      "lua",    "pl",    "pm",   "dart",     "ex",
    "exs",   "hs",         "lhs",   "ml",    "mli",     "nim",  "zig",    "v",      "vh",    "sv",   "tex",      "log",
    "xlsx",  "xls",        "xlsm",  "ods",   "docx",    "doc",  "odt",    "rtf",    "pptx",  "ppt",  "odp",      "woff",
    "woff2", "ttf",        "otf",   "eot"};

constexpr std::array<std::string_view, 22> kAcceptedExact = {
    "application/pdf",           "application/xml",
    "application/rtf",           "application/sql",
    "application/csv",           "application/zip",
    "application/json",          "application/x-sh",
    "application/toml",          "application/x-php",
    "application/x-yaml",        "application/msword",
    "application/graphql",       "application/ld+json",
    "application/xhtml+xml",     "application/javascript",
    "application/ecmascript",    "application/typescript",
    "application/x-httpd-php",   "application/x-javascript",
    "application/x-shellscript", "application/x-zip-compressed"};

constexpr std::array<std::string_view, 8> kAcceptedPrefixes = {"image/",
                                                               "audio/",
                                                               "video/",
                                                               "text/",
                                                               "font/",
                                                               "application/vnd.openxmlformats",
                                                               "application/vnd.oasis.opendocument",
                                                               "application/vnd.ms-"};

using MimeRow = std::pair<std::string_view, std::string_view>;  // extension, MIME type

constexpr MimeRow kMimeByExtension[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heic"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv"},
    {"tsv", "text/csv"},
    {"tab", "text/csv"},
    {"json", "application/json"},
    {"jsonl", "application/json"},
    {"json5", "application/json"},
    {"xml", "application/xml"},
    {"xsl", "application/xml"},
    {"xslt", "application/xml"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"jsx", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"ts", "text/typescript"},
    {"tsx", "text/typescript"},
    {"mts", "text/typescript"},
    {"cts", "text/typescript"},
    {"php", "application/x-httpd-php"},
    {"phtml", "application/x-httpd-php"},
    {"py", "text/x-python"},
    {"pyw", "text/x-python"},
    {"pyi", "text/x-python"},
    {"rb", "text/x-ruby"},
    {"erb", "text/x-ruby"},
    {"java", "text/x-java"},
    {"go", "text/x-go"},
    {"rs", "text/rust"},
    {"sql", "application/sql"},
    {"zip", "application/zip"},
    {"graphql", "application/graphql"},
    {"gql", "application/graphql"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xls", "application/vnd.ms-excel"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"doc", "application/msword"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
};

constexpr MimeRow kServeTypeByExtension[] = {
    {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"jpe", "image/jpeg"},
    {"gif", "image/gif"},       {"webp", "image/webp"},      {"bmp", "image/bmp"},       {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},   {"mp3", "audio/mpeg"},       {"mpeg", "audio/mpeg"},     {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},       {"oga", "audio/ogg"},        {"opus", "audio/opus"},     {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},       {"aac", "audio/aac"},        {"webm", "audio/webm"},     {"mp4", "video/mp4"},
    {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"}, {"pdf", "application/pdf"}, {"json", "application/json"},
    {"txt", "text/plain"},      {"md", "text/plain"},        {"markdown", "text/plain"},
};

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <std::size_t N>
std::optional<std::string_view> lookup(std::string_view ext, const MimeRow (&table)[N]) {
  for (const auto& [e, mime] : table)
    if (e == ext) return mime;
  return std::nullopt;
}

bool alnum_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

bool is_uuid_text(std::string_view text) { return base::Uuid::parse(text).has_value(); }

std::optional<std::string> upload_file_extension(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return base::ascii_lower(last.substr(dot + 1));
}

bool is_safe_upload_basename(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos || name.front() == '.') return false;
  if (is_uuid_text(name)) return true;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return is_uuid_text(name.substr(0, dot)) && !ext.empty() && ext.size() <= 12 && alnum_ascii(ext);
}

bool upload_mime_disallowed(std::string_view mime) {
  return mime == "application/x-msdownload" || mime == "application/x-msdos-program" ||
         mime == "application/x-executable" || mime == "application/wasm" || mime.starts_with("application/x-dosexec");
}

std::string infer_mime_from_extension(std::string_view ext) {
  return std::string(lookup(ext, kMimeByExtension).value_or("text/plain"));
}

std::optional<std::string> infer_content_type_from_upload_basename(std::string_view name) {
  auto ext = upload_file_extension(name);
  if (!ext) return std::nullopt;
  auto found = lookup(*ext, kServeTypeByExtension);
  if (!found) return std::nullopt;
  return std::string(*found);
}

std::expected<std::string, std::string> normalize_upload_content_type(std::string_view filename,
                                                                      std::string_view declared) {
  const auto ext = upload_file_extension(filename);
  if (ext && one_of(*ext, kBlockedExtensions))
    return std::unexpected("This file extension is not allowed for security reasons.");
  const bool allowed_ext = ext && one_of(*ext, kAllowedExtensions);
  const std::string mime = base::ascii_lower(base::ascii_trim(declared));
  if (mime.empty() || mime == "application/octet-stream" || mime == "binary/octet-stream") {
    if (!ext) return std::unexpected("Unknown file type: add a known extension or use a supported MIME type.");
    if (allowed_ext) return infer_mime_from_extension(*ext);
    return std::unexpected("This file type is not allowed for generic binary uploads.");
  }
  if (upload_mime_disallowed(mime)) return std::unexpected("This MIME type is not allowed.");
  const bool accepted =
      one_of(mime, kAcceptedExact) || std::any_of(kAcceptedPrefixes.begin(), kAcceptedPrefixes.end(),
                                                  [&](std::string_view p) { return mime.starts_with(p); });
  if (accepted) return mime;
  if (!ext) return std::unexpected("This MIME type is not allowed for this file.");
  if (allowed_ext) return infer_mime_from_extension(*ext);
  return std::unexpected("This file type is not allowed.");
}

}  // namespace kestovan::api
