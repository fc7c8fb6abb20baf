#pragma once
// pugixml helpers of the XML-based spreadsheet readers: names compared without their namespace
// prefix, as the formats' writers choose prefixes freely.

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools::document_tools::xml {

inline std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

inline bool is_named(const pugi::xml_node& n, std::string_view local) {
  return n.type() == pugi::node_element && local_name(n.name()) == local;
}

inline pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children())
    if (is_named(c, local)) return c;
  return {};
}

// The attribute of that local name; with `prefixed`, only one written with a prefix.
inline pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view local, bool prefixed = false) {
  for (auto a : n.attributes()) {
    std::string_view q = a.name();
    if (local_name(q) == local && (!prefixed || q.find(':') != std::string_view::npos)) return a;
  }
  return {};
}

// Parses an XML part without expanding anything beyond the predefined entities.
inline bool load_part(pugi::xml_document& doc, const std::string& text, std::string& error) {
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) error = r.description();
  return static_cast<bool>(r);
}

}  // namespace kestovan::runtime::tools::document_tools::xml
