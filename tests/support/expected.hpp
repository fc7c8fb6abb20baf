#pragma once
// gMock matchers for std::expected results. A regression that gives an error where a value
// was expected (or the reverse) fails the one assertion with both sides printed, instead of
// reading the wrong alternative through .error() or -> and crashing the test binary.
//
//   EXPECT_THAT(run(d.complete(req)), HoldsValue(Property(&Reply::text, "hi")));
//   EXPECT_THAT(run(d.complete(req)), HoldsError(LlmError::api(400, "messages: too short")));
//   EXPECT_THAT(r, HoldsError(Field(&HttpError::kind, HttpErrorKind::Timeout)));
//   EXPECT_THAT(r, HoldsValue());  // any value

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace kestovan::test {

namespace detail {

// The readable form of an error or a value: its to_string(), its message, or what gtest
// prints for it.
template <class T>
std::string shown(const T& v) {
  if constexpr (requires {
                  { v.to_string() } -> std::convertible_to<std::string>;
                }) {
    return v.to_string();
  } else if constexpr (requires {
                         { v.message } -> std::convertible_to<std::string>;
                       }) {
    return v.message;
  } else {
    return ::testing::PrintToString(v);
  }
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// Matches an expected whose alternative (the value when `kValue`, else the error) is there
// and matches the inner matcher.
template <bool kValue, class Arg>
class HoldsImpl : public ::testing::MatcherInterface<Arg> {
 public:
  using Expected = std::remove_cvref_t<Arg>;
  static_assert(IsExpected<Expected>::value, "HoldsValue and HoldsError match std::expected");
  using Held = std::conditional_t<kValue, typename Expected::value_type, typename Expected::error_type>;
  static constexpr bool kVoid = std::is_void_v<Held>;
  using HeldRef = std::conditional_t<kVoid, int, std::add_lvalue_reference_t<const Held>>;
  using Inner = ::testing::Matcher<HeldRef>;

  explicit HoldsImpl(Inner inner) : inner_(std::move(inner)) {}

  bool MatchAndExplain(Arg r, ::testing::MatchResultListener* listener) const override {
    if (r.has_value() != kValue) {
      if constexpr (kValue) {
        *listener << "which holds the error " << shown(r.error());
      } else if constexpr (std::is_void_v<typename Expected::value_type>) {
        *listener << "which holds a value";
      } else {
        *listener << "which holds the value " << shown(*r);
      }
      return false;
    }
    if constexpr (kVoid) {
      return true;
    } else {
      const Held& held = [&]() -> const Held& {
        if constexpr (kValue) {
          return *r;
        } else {
          return r.error();
        }
      }();
      ::testing::StringMatchResultListener inner;
      bool ok = inner_.MatchAndExplain(held, &inner);
      *listener << (kValue ? "which holds the value " : "which holds the error ") << shown(held);
      if (!inner.str().empty()) *listener << ", " << inner.str();
      return ok;
    }
  }

  void DescribeTo(std::ostream* os) const override {
    *os << (kValue ? "holds a value" : "holds an error");
    if constexpr (!kVoid) {
      *os << " that ";
      inner_.DescribeTo(os);
    }
  }

  void DescribeNegationTo(std::ostream* os) const override {
    *os << (kValue ? "holds an error" : "holds a value");
    if constexpr (!kVoid) {
      *os << (kValue ? ", or a value that " : ", or an error that ");
      inner_.DescribeNegationTo(os);
    }
  }

 private:
  Inner inner_;
};

template <bool kValue, class M>
class HoldsMatcher {
 public:
  explicit HoldsMatcher(M inner) : inner_(std::move(inner)) {}

  template <class Arg>
  operator ::testing::Matcher<Arg>() const {  // NOLINT: converts implicitly, as gMock's matchers do
    using Impl = HoldsImpl<kValue, Arg>;
    if constexpr (Impl::kVoid) {
      return ::testing::Matcher<Arg>(new Impl(::testing::Matcher<int>(::testing::_)));
    } else {
      return ::testing::Matcher<Arg>(new Impl(::testing::SafeMatcherCast<typename Impl::HeldRef>(inner_)));
    }
  }

 private:
  M inner_;
};

}  // namespace detail

// The result holds a value matching `m` (a matcher or a value to compare with).
template <class M>
detail::HoldsMatcher<true, M> HoldsValue(M m) {
  return detail::HoldsMatcher<true, M>(std::move(m));
}
inline detail::HoldsMatcher<true, decltype(::testing::_)> HoldsValue() {
  return detail::HoldsMatcher<true, decltype(::testing::_)>(::testing::_);
}

// The result holds an error matching `m` (a matcher or a value to compare with).
template <class M>
detail::HoldsMatcher<false, M> HoldsError(M m) {
  return detail::HoldsMatcher<false, M>(std::move(m));
}
inline detail::HoldsMatcher<false, decltype(::testing::_)> HoldsError() {
  return detail::HoldsMatcher<false, decltype(::testing::_)>(::testing::_);
}

}  // namespace kestovan::test
