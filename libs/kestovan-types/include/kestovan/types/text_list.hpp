#pragma once
// Text-list reading, a field reader for lists of platform ids that users write either as
// strings or as bare numbers: `base::field(...).reader(&read_text_list)`. Each element
// becomes one text (a string as it is, a number as its JSON text, a boolean as true or
// false, an array or table as its compact JSON text); nothing is dropped or trimmed.
// Writing is unaffected: the list is written as an array of strings.

#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

// Anything other than an array fails with the ordinary "a sequence" type error.
base::DecodeStatus read_text_list(const base::Value& v, std::vector<std::string>& out);

// The text one element becomes.
std::string text_list_element(const base::Value& v);

}  // namespace kestovan::types
