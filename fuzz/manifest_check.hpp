#pragma once
// The property both manifest targets check: a manifest accepted in one form is written in
// every form, and each reads back to the same manifest.

#include "fuzz_check.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::fuzz {

inline void check_manifest_writes(const types::AgentManifest& m) {
  auto toml = base::to_toml(m);
  FUZZ_CHECK(toml.has_value(), toml ? "" : toml.error());
  auto from_toml = base::from_toml<types::AgentManifest>(*toml);
  FUZZ_CHECK(from_toml.has_value(), from_toml ? *toml : from_toml.error().to_string() + "\n" + *toml);
  FUZZ_CHECK(*from_toml == m, *toml);

  auto json = base::to_json(m);
  auto from_json = base::from_json<types::AgentManifest>(json);
  FUZZ_CHECK(from_json.has_value(), from_json ? json : from_json.error().to_string() + "\n" + json);
  FUZZ_CHECK(*from_json == m, json);

  auto packed = base::to_msgpack(m);
  auto from_packed = base::from_msgpack<types::AgentManifest>(packed);
  FUZZ_CHECK(from_packed.has_value(), from_packed ? "" : from_packed.error().to_string());
  FUZZ_CHECK(*from_packed == m, json);
}

}  // namespace kestovan::fuzz
