#pragma once
// The one word splitter of the shell tools: POSIX shell quoting without any expansion.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::runtime::tools {

// Splits `command` into words: blanks (space, tab, line feed) separate; single quotes keep
// everything literally; in double quotes a backslash escapes only $ ` " \ and a line feed;
// outside quotes it makes the next character literal (and with a line feed removes both);
// a "#" that starts a word starts a comment to the end of the line; adjoining pieces join; an
// empty quoted pair is an empty word. None for an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view command);

}  // namespace kestovan::runtime::tools
