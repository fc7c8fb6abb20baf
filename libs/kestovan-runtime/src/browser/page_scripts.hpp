#pragma once
// The fixed page scripts. Arguments enter them only as JSON string literals; selectors that
// name an attribute value are built inside the page with CSS.escape.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::runtime::browser::scripts {

// {title, url, content}: the page's readable text, at most 50000 UTF-16 units.
extern const std::string_view kReadableContent;
// {url, title, readyState, elementCount, elements}: the visible interactive elements.
extern const std::string_view kSnapshot;

std::string click(std::string_view selector);
std::string click_text(std::string_view text);
std::string type(std::string_view selector, std::string_view text);
std::string fill(std::string_view field, std::string_view value);
std::string wait_probe(std::string_view selector);
std::string wait_page_state(std::string_view selector);

}  // namespace kestovan::runtime::browser::scripts
