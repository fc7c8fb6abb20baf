#pragma once
// Random JSON values for tests that compare two writers: every kind, text with escapes, non-ASCII
// and invalid UTF-8, float and integer extremes, binary, nested up to `depth` levels.

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>

namespace kestovan::test {

template <class J>
J random_json(std::mt19937_64& rng, int depth) {
  static const std::string pieces[] = {
      "a",    "\"",   "\\",           "\n", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xff", "\xc3", "\xed\xa0\x80", " ",  "key"};
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  static const double floats[] = {0.0, -0.0, 0.1, 1.5, 2.0, 1e300, -1e-300, 5e-324, 3.141592653589793, kInf, kNan};
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  switch (rng() % (depth > 0 ? 9 : 7)) {
    case 0:
      return J(nullptr);
    case 1:
      return J(rng() % 2 == 0);
    case 2:
      return J(static_cast<std::int64_t>(rng()));
    case 3:
      return J(rng() % 2 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rng() % 1000));
    case 4:
      return J(floats[rng() % std::size(floats)]);
    case 5:
      return J(text());
    case 6:
      return J::binary({1, 2, static_cast<std::uint8_t>(rng())});
    case 7: {
      J a = J::array();
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) a.push_back(random_json<J>(rng, depth - 1));
      return a;
    }
    default: {
      J o = J::object();
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) o[text()] = random_json<J>(rng, depth - 1);
      return o;
    }
  }
}

}  // namespace kestovan::test
