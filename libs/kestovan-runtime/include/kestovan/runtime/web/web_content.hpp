// Outside text made fit for a model: HTML pages turned into light Markdown, and the fence
// that marks fetched or searched text as untrusted.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::runtime::web {

// A page as readable text: scripts, navigation and other chrome removed, the main element
// kept, headings, emphasis, code, quotes, lists and links as Markdown marks, all other markup
// stripped, common character references decoded, blank lines squeezed. No HTML parser: fixed
// text passes, each one linear. Never fails.
std::string html_to_markdown(std::string_view html);

// Every element opened by `open_pattern` (matched ignoring ASCII case, and only where the next
// character is not a letter or digit) and closed by `close_tag` becomes open_text + content +
// close_text; an element that never closes loses only its opening tag.
std::string convert_inline_tag(std::string_view text, std::string_view open_pattern, std::string_view close_tag,
                               std::string_view open_text, std::string_view close_text);

// Drops everything from each "<" up to the next ">" (a lone ">" goes too).
std::string strip_all_tags(std::string_view text);

// "EXTCONTENT_" and the first 6 bytes of SHA-256(source) in hex: the same for every text from
// one source.
std::string content_boundary(std::string_view source);

// The content between an opening and a closing fence line carrying the source's marker, under
// a header naming the source as untrusted. A marker inside the content is defanged, so no
// content can close its own block early.
std::string wrap_external_content(std::string_view source, std::string_view content);

}  // namespace kestovan::runtime::web
