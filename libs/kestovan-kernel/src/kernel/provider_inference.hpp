#pragma once
// The provider a bare model name points at, for a model switch that names no provider and
// that the catalog does not know.

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::kernel {

// A "provider/..." or "provider:..." prefix of a known provider (any prefix when the name
// holds two or more "/"), else the provider of the name's model family; none when neither
// tells. Letter case is ignored; the answer is lower case.
std::optional<std::string> infer_provider_from_model_name(std::string_view model);

}  // namespace kestovan::kernel
