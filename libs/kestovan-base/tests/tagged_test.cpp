#include "kestovan/base/tagged.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/values.hpp"

namespace base = kestovan::base;

namespace {

struct ShapeAlternatives {
  struct Circle {
    double r = 0;
    static constexpr std::string_view record_name = "Circle";
    static constexpr auto fields = base::record_fields(base::field("r", &Circle::r).required());
    friend bool operator==(const Circle&, const Circle&) = default;
  };
  struct Rect {
    double w = 0;
    double h = 0;
    static constexpr auto fields = base::record_fields(base::field("w", &Rect::w), base::field("h", &Rect::h));
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Variant = std::variant<Circle, Rect, Other>;
};

// Internally tagged, strict about the tag.
struct Shape : base::TaggedVariant<Shape, ShapeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("kind", "circle", "rect", "other")
                                     .named("Shape")
                                     .positional("tuple variant with at least 1 element")
                                     .duplicate_tag_is_error();
};

// The same alternatives, lenient: an unknown tag reads as Other, the first tag counts.
struct LooseShape : base::TaggedVariant<LooseShape, ShapeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::internally_tagged<Variant>("kind", "circle", "rect", "other").named("LooseShape").unknown_as<Other>();
};

struct ModeAlternatives {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Every {
    std::uint64_t secs = 60;
    static constexpr std::string_view record_name = "variant Mode::Every";
    static constexpr auto fields = base::record_fields(base::field("secs", &Every::secs));
    friend bool operator==(const Every&, const Every&) = default;
  };
  using Variant = std::variant<Idle, Every, std::string>;
};

struct Mode : base::TaggedVariant<Mode, ModeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::externally_tagged<Variant>("idle", "every", "label").named("Mode");
};

struct TomlMode : base::TaggedVariant<TomlMode, ModeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::externally_tagged<Variant>("idle", "every", "label").named("Mode").tags_may_be_bytes().with_toml_texts();
};

// Adjacently tagged over types declared elsewhere.
struct Envelope : base::TaggedVariant<Envelope, std::variant<ShapeAlternatives::Rect, std::string>> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::adjacently_tagged<Variant>("type", "data", "Rect", "Note").named("Envelope");
};

// Internally tagged, with an alternative that is no record but writes a map of its own.
struct Tally
    : base::TaggedVariant<Tally, std::variant<ShapeAlternatives::Circle, std::map<std::string, std::uint32_t>>> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("kind", "circle", "tally").named("Tally");
};

template <class W>
std::string json_of(const W& w) {
  return base::emit_json(base::write_tagged(w, base::WriteCtx{})).value();
}

template <class W>
std::expected<W, base::DecodeError> from_json_text(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v) << text;
  W out{};
  if (auto r = base::read_tagged(*v, out); !r) return std::unexpected(r.error());
  return out;
}

template <class W>
std::string error_of(std::string_view text) {
  auto r = from_json_text<W>(text);
  return r ? std::string("<accepted>") : r.error().message + " @" + r.error().key_path();
}

TEST(TaggedVariant, WrapperHoldsConvertsComparesAndNamesItsTag) {
  Shape s = Shape::Circle{2};
  EXPECT_EQ(s.tag(), "circle");
  ASSERT_TRUE(s.get_if<Shape::Circle>());
  EXPECT_EQ(s.get_if<Shape::Circle>()->r, 2);
  EXPECT_FALSE(s.get_if<Shape::Rect>());
  s.get_if<Shape::Circle>()->r = 3;
  EXPECT_EQ(s, Shape(Shape::Circle{3}));
  EXPECT_NE(s, Shape(Shape::Rect{3, 3}));
  Shape copy = s;
  EXPECT_EQ(std::get<Shape::Circle>(copy.value).r, 3);
  EXPECT_EQ(Shape{}.tag(), "circle");  // the first alternative, default-constructed
}

TEST(TaggedVariant, EachFormWritesTheTagItsWay) {
  EXPECT_EQ(json_of(Shape(Shape::Rect{1, 2})), R"({"kind":"rect","w":1.0,"h":2.0})");
  EXPECT_EQ(json_of(Shape(Shape::Other{})), R"({"kind":"other"})");
  EXPECT_EQ(json_of(Mode(Mode::Idle{})), R"("idle")");
  EXPECT_EQ(json_of(Mode(Mode::Every{5})), R"({"every":{"secs":5}})");
  EXPECT_EQ(json_of(Mode(std::string("x"))), R"({"label":"x"})");
  EXPECT_EQ(json_of(Envelope(ShapeAlternatives::Rect{1, 2})), R"({"type":"Rect","data":{"w":1.0,"h":2.0}})");
  EXPECT_EQ(json_of(Envelope(std::string("hi"))), R"({"type":"Note","data":"hi"})");
}

template <class W>
void expect_direct_writes_are_the_trees(const W& w) {
  const base::WriteCtx ctx{base::Format::MsgPack};
  const base::Value tree = base::write_tagged(w, ctx);
  base::Bytes direct;
  base::MsgpackWriter out(direct);
  base::emit_tagged(out, w, ctx);
  EXPECT_EQ(kestovan::test::hex(direct), kestovan::test::hex(base::emit_msgpack(tree))) << json_of(w);
  EXPECT_EQ(out.deepest(), base::value_depth(tree));
  std::string text;
  base::JsonWriter json(text);
  base::emit_tagged(json, w, base::WriteCtx{});
  EXPECT_EQ(text, json_of(w));
  nlohmann::json value;
  base::JsonValueWriter builder(value);
  base::emit_tagged(builder, w, base::WriteCtx{});
  const auto expected = base::to_json_value(base::write_tagged(w, base::WriteCtx{}));
  ASSERT_TRUE(expected && builder.ok());
  EXPECT_EQ(kestovan::test::json_kinds(value), kestovan::test::json_kinds(*expected));
  EXPECT_EQ(value, *expected);
}

TEST(TaggedVariant, DirectWritesAreTheValueTrees) {
  for (const Shape& s : {Shape(Shape::Circle{1.5}), Shape(Shape::Rect{1, 2}), Shape(Shape::Other{})})
    expect_direct_writes_are_the_trees(s);
  for (const Mode& m : {Mode(Mode::Idle{}), Mode(Mode::Every{5}), Mode(std::string("x"))})
    expect_direct_writes_are_the_trees(m);
  for (const Envelope& e : {Envelope(ShapeAlternatives::Rect{1, 2}), Envelope(std::string("hi"))})
    expect_direct_writes_are_the_trees(e);
  expect_direct_writes_are_the_trees(Tally(std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 300}}));
}

TEST(TaggedVariant, EveryFormReadsBackWhatItWrote) {
  for (const Shape& s : {Shape(Shape::Circle{1.5}), Shape(Shape::Rect{1, 2}), Shape(Shape::Other{})})
    EXPECT_EQ(from_json_text<Shape>(json_of(s)), s) << json_of(s);
  for (const Mode& m : {Mode(Mode::Idle{}), Mode(Mode::Every{5}), Mode(std::string("x"))})
    EXPECT_EQ(from_json_text<Mode>(json_of(m)), m) << json_of(m);
  for (const Envelope& e : {Envelope(ShapeAlternatives::Rect{1, 2}), Envelope(std::string("hi"))})
    EXPECT_EQ(from_json_text<Envelope>(json_of(e)), e) << json_of(e);
}

TEST(TaggedVariant, InternallyTaggedReading) {
  // The tag may stand anywhere; other keys belong to the alternative.
  EXPECT_EQ(from_json_text<Shape>(R"({"w":3,"kind":"rect"})"), Shape(Shape::Rect{3, 0}));
  EXPECT_EQ(from_json_text<Shape>(R"(["rect",3,4])"), Shape(Shape::Rect{3, 4}));
  // Lenient: the first tag counts, and any tag naming no alternative reads as the fallback.
  EXPECT_EQ(from_json_text<LooseShape>(R"({"kind":"rect","kind":"circle","w":1})"), LooseShape(Shape::Rect{1, 0}));
  EXPECT_EQ(from_json_text<LooseShape>(R"({"kind":"square","w":1})"), LooseShape(Shape::Other{}));
  EXPECT_EQ(from_json_text<LooseShape>(R"({"kind":7})"), LooseShape(Shape::Other{}));

  struct Case {
    std::string json;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"r":1})", "missing field `kind` @"},
           {R"({"kind":"circle","kind":"rect","r":1})", "duplicate field `kind` @"},
           {R"({"kind":"square"})", "unknown variant `square`, expected one of `circle`, `rect`, `other` @"},
           {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier @"},
           {R"({"kind":"circle"})", "missing field `r` @"},
           {R"({"kind":"circle","r":"big"})", "invalid type: string \"big\", expected f64 @r"},
           {R"([])", "invalid length 0, expected tuple variant with at least 1 element @"},
           {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape @"},
       })
    EXPECT_EQ(error_of<Shape>(c.json), c.error) << c.json;
  // Without positional(), an array is no Shape at all.
  EXPECT_EQ(error_of<LooseShape>(R"(["rect"])"),
            "invalid type: sequence, expected internally tagged enum LooseShape @");
  // tag_errors_name_key() puts the tag key into the path of errors about the tag.
  constexpr auto keyed = Shape::tagged.tag_errors_name_key();
  Shape::Variant out;
  auto r = base::read_tagged(*base::parse_json(R"({"kind":"square"})"), out, keyed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key_path(), "kind");
}

TEST(TaggedVariant, ExternallyTaggedReadingAndItsTwoSetsOfTexts) {
  EXPECT_EQ(from_json_text<Mode>(R"({"idle":{"ignored":1}})"), Mode(Mode::Idle{}));
  struct Case {
    std::string json;
    std::string error;       // the default texts
    std::string toml_error;  // with_toml_texts()
  };
  for (const auto& c : std::vector<Case>{
           {R"("every")", "invalid type: string \"every\", expected struct variant @",
            "invalid type: unit variant, expected struct variant Mode::Every @"},
           {R"("label")", "invalid type: string \"label\", expected newtype variant @",
            "invalid type: unit variant, expected newtype variant @"},
           {R"("weekly")", "unknown variant `weekly`, expected one of `idle`, `every`, `label` @",
            "unknown variant `weekly`, expected one of `idle`, `every`, `label` @"},
           {R"({})", "invalid length 0, expected map with a single key @",
            "wanted exactly 1 element, found 0 elements @"},
           {R"({"idle":1,"every":{}})", "invalid length 2, expected map with a single key @",
            "wanted exactly 1 element, more than 1 element @"},
           {R"({"every":{"secs":"x"}})", "invalid type: string \"x\", expected u64 @every.secs",
            "invalid type: string \"x\", expected u64 @every.secs"},
           {R"(5)", "invalid type: integer `5`, expected enum Mode @",
            "invalid type: integer `5`, expected enum Mode @"},
       }) {
    EXPECT_EQ(error_of<Mode>(c.json), c.error) << c.json;
    EXPECT_EQ(error_of<TomlMode>(c.json), c.toml_error) << c.json;
  }
  // MessagePack bin tags: refused by default, read as text with tags_may_be_bytes().
  base::Value bin = base::Value::from_bytes("idle");
  Mode m;
  EXPECT_FALSE(base::read_tagged(bin, m));
  TomlMode t;
  ASSERT_TRUE(base::read_tagged(bin, t));
  EXPECT_TRUE(t.get_if<Mode::Idle>());
}

TEST(TaggedVariant, AdjacentlyTaggedReadingNeedsTheContent) {
  EXPECT_EQ(error_of<Envelope>(R"({"type":"Rect"})"), "missing field `data` @");
  EXPECT_EQ(error_of<Envelope>(R"({"data":"x"})"), "missing field `type` @");
  EXPECT_EQ(error_of<Envelope>(R"({"type":"Note","data":5})"), "invalid type: integer `5`, expected a string @data");
  EXPECT_EQ(error_of<Envelope>(R"([])"), "invalid type: sequence, expected adjacently tagged enum Envelope @");
}

}  // namespace
