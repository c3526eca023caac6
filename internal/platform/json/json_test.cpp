/*
 * Pins down the behavior of the JSON layer by comparing exact output text and exact error
 * messages. Structs list their members in a jsonFields() tuple, which Encode, Parse and Decode use
 * to bind keys, while the later tests work on dynamic values and raw strings through ParseValue,
 * WriteValue and WriteString. The filled record from sample() serves both the round trip and the
 * null handling test. Because whole strings are compared, a change in field order, number format
 * or message wording fails here.
 */
#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

namespace kelvra::json {
namespace {

struct Memory {
  int GPU = 0;
  std::string Kind;
  // The order of this tuple is the order of the keys in the output, so reordering it breaks the
  // expected strings below.
  static constexpr auto jsonFields() {
    return std::make_tuple(field("gpu_gb", &Memory::GPU), field("kind", &Memory::Kind, OmitEmpty));
  }
};

// Mixes scalars, containers, an optional, a nested struct and a dynamic Value. Only the last three
// fields carry OmitEmpty, so the others appear in the output even when they are zero.
struct Record {
  std::string ID;
  bool Enabled = false;
  int Steps = 0;
  int64_t Size = 0;
  double Cfg = 0;
  std::vector<std::string> Args;
  std::optional<int> Seed;
  std::map<std::string, int> Counts;
  Memory Mem;
  std::vector<Memory> Extra;
  Value Raw;
  std::string Note;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("id", &Record::ID), field("enabled", &Record::Enabled),
                           field("steps", &Record::Steps), field("size", &Record::Size),
                           field("cfg_scale", &Record::Cfg), field("args", &Record::Args),
                           field("seed", &Record::Seed), field("counts", &Record::Counts),
                           field("memory", &Record::Mem), field("extra", &Record::Extra, OmitEmpty),
                           field("raw", &Record::Raw, OmitEmpty), field("note", &Record::Note, OmitEmpty));
  }
};

Record sample() {
  Record r;
  r.ID = "sd15";
  r.Enabled = true;
  r.Steps = 20;
  // Needs more than 32 bits (2^32 is 4294967296), so narrowing anywhere on the way would show in
  // the round trip.
  r.Size = 5000000000;
  r.Cfg = 4.5;
  r.Args = {"--steps", "20"};
  r.Seed = 7;
  // Inserted out of order on purpose of the check: std::map sorts its keys, so the text has "a"
  // before "b".
  r.Counts = {{"b", 2}, {"a", 1}};
  r.Mem = Memory{8, "unified"};
  // The empty Kind is dropped by OmitEmpty inside an array element too, which gives {"gpu_gb":1}.
  r.Extra = {Memory{1, ""}};
  // Here "z" stays before "a" in the output, because Value keeps document order, unlike the
  // std::map in Counts.
  r.Raw = Value::parse(R"({"z":1,"a":[true,null]})");
  return r;
}

TEST(Json, EncodeCompactAndRoundTrip) {
  Record r = sample();
  const std::string want =
      R"({"id":"sd15","enabled":true,"steps":20,"size":5000000000,"cfg_scale":4.5,)"
      R"("args":["--steps","20"],"seed":7,"counts":{"a":1,"b":2},"memory":{"gpu_gb":8,"kind":"unified"},)"
      R"("extra":[{"gpu_gb":1}],"raw":{"z":1,"a":[true,null]}})";
  EXPECT_EQ(Encode(r), want);
  auto back = Parse<Record>(want);
  ASSERT_TRUE(back) << back.error().message();
  // Encoding the parsed record again covers every field at once; a value lost while decoding would
  // change the text.
  EXPECT_EQ(Encode(*back), want);
  EXPECT_EQ(back->Seed, 7);
  EXPECT_EQ(back->Mem.Kind, "unified");
}

TEST(Json, EncodeIndented) {
  Record r;
  r.Raw = Value::parse(R"({"k":[1,{}]})");
  const std::string want =
      "{\n"
      "  \"id\": \"\",\n"
      "  \"enabled\": false,\n"
      "  \"steps\": 0,\n"
      "  \"size\": 0,\n"
      "  \"cfg_scale\": 0,\n"
      "  \"args\": [],\n"
      "  \"seed\": null,\n"
      "  \"counts\": {},\n"
      "  \"memory\": {\n"
      "    \"gpu_gb\": 0\n"
      "  },\n"
      "  \"raw\": {\n"
      "    \"k\": [\n"
      "      1,\n"
      "      {}\n"
      "    ]\n"
      "  }\n"
      "}";
  // The indent is two spaces per level. Empty containers stay on one line as [] and {}, an unset
  // optional without OmitEmpty prints null, and the empty extra and note vanish together with
  // their keys.
  EXPECT_EQ(Encode(r, WriteOptions{2, true}), want);
}

TEST(Json, OmitEmptyLeavesOutZeroValues) {
  struct Opt {
    std::string S;
    bool B = false;
    int I = 0;
    double D = 0;
    std::vector<int> V;
    std::map<std::string, int> M;
    std::optional<std::string> O;
    static constexpr auto jsonFields() {
      return std::make_tuple(field("s", &Opt::S, OmitEmpty), field("b", &Opt::B, OmitEmpty),
                             field("i", &Opt::I, OmitEmpty), field("d", &Opt::D, OmitEmpty),
                             field("v", &Opt::V, OmitEmpty), field("m", &Opt::M, OmitEmpty),
                             field("o", &Opt::O, OmitEmpty));
    }
  };
  Opt o;
  EXPECT_EQ(Encode(o), "{}");
  EXPECT_EQ(Encode(o, WriteOptions{2, true}), "{}");
  // An optional that holds an empty string is not empty: OmitEmpty looks at whether a value is
  // present, so "o":"" is written.
  o.O = "";
  o.I = -1;
  o.D = 0.25;
  EXPECT_EQ(Encode(o), R"({"i":-1,"d":0.25,"o":""})");
}

TEST(Json, DecodeKeyMatching) {
  struct Two {
    std::string Lower, Upper;
    static constexpr auto jsonFields() {
      return std::make_tuple(field("name", &Two::Lower), field("Name", &Two::Upper));
    }
  };
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"b"})", "", "b"},           // exact match wins over the folded one
      {R"({"NAME":"c"})", "c", ""},           // folded: the first declared field
      {R"({"name":"a","NaMe":"d"})", "d", ""},  // later keys overwrite
      {R"({"unknown":1,"name":"e"})", "e", ""},
  };
  for (const auto& c : cases) {
    auto t = Parse<Two>(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Lower, c.lower) << c.in;
    EXPECT_EQ(t->Upper, c.upper) << c.in;
  }
  // Case folding also applies to nested objects, here MEMORY and GPU_GB. The integer literal 2
  // binds to the double field.
  auto r = Parse<Record>(R"({"ID":"x","Cfg_Scale":2,"MEMORY":{"GPU_GB":4}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "x");
  EXPECT_EQ(r->Cfg, 2);
  EXPECT_EQ(r->Mem.GPU, 4);
}

TEST(Json, DecodeNullKeepsValues) {
  Record r = sample();
  // A null leaves the member untouched, even the optional: seed stays 7 and is not reset.
  ASSERT_TRUE(Decode(R"({"id":null,"seed":null,"args":null,"memory":null,"steps":null})", r));
  EXPECT_EQ(r.ID, "sd15");
  EXPECT_EQ(r.Seed, 7);
  EXPECT_EQ(r.Args.size(), 2u);
  EXPECT_EQ(r.Steps, 20);
  // A null at the top level is accepted as well and changes nothing.
  ASSERT_TRUE(Decode("null", r));
  EXPECT_EQ(r.ID, "sd15");
  // Fields not in the text keep their values; present ones are replaced.
  ASSERT_TRUE(Decode(R"({"args":["x",null]})", r));
  // The array is rebuilt from the text, so its null element is a fresh empty string and not the
  // "20" that stood at that index before.
  EXPECT_EQ(r.Args, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(r.Steps, 20);
}

TEST(Json, DecodeTypeErrors) {
  struct Case {
    std::string in, want;
  };
  // Nested fields are named by their dotted path, and a mismatch at the root says "value". An int
  // field rejects a fraction, an exponent form such as 1e3 (reported as 1000) and 2147483648,
  // which is one above the 32-bit maximum.
  const Case cases[] = {
      {R"({"steps":"20"})", "json: cannot unmarshal string into field steps of type int"},
      {R"({"steps":1.5})", "json: cannot unmarshal number 1.5 into field steps of type int"},
      {R"({"steps":1e3})", "json: cannot unmarshal number 1000 into field steps of type int"},
      {R"({"steps":2147483648})", "json: cannot unmarshal number 2147483648 into field steps of type int"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"args":"x"})", "json: cannot unmarshal string into field args of type array"},
      {R"({"memory":{"gpu_gb":true}})", "json: cannot unmarshal bool into field memory.gpu_gb of type int"},
      {R"({"cfg_scale":"4"})", "json: cannot unmarshal string into field cfg_scale of type float64"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Parse<Record>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The first error is reported, and the rest of the document is still bound.
  Record r;
  // Both steps and enabled have the wrong type, but only steps is reported. The id between them is
  // still stored, so a failed Decode can leave the target partly changed.
  auto st = Decode(R"({"steps":"x","id":"later","enabled":1})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field steps of type int");
  EXPECT_EQ(r.ID, "later");
  // Integral values in range bind to every integer width, including unsigned ones.
  struct U {
    uint64_t N = 0;
    static constexpr auto jsonFields() { return std::make_tuple(field("n", &U::N)); }
  };
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
  auto u = Parse<U>(R"({"n":18446744073709551615})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->N, UINT64_MAX);
  // A negative number is an error for an unsigned field; it does not wrap around.
  EXPECT_FALSE(Parse<U>(R"({"n":-1})"));
}

TEST(Json, StringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      {"tab\tnl\ncr\rbs\\", true, R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\x7f\b\f", 5), true, "\"\\u0001\\u001f\x7f\\u0008\\u000c\""},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"bad\xff\xc3", true, R"("bad\ufffd\ufffd")"},
      {"Größe → µ", true, "\"Größe → µ\""},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteString(out, c.in, c.html);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Json, ParseValueSyntaxErrors) {
  struct Case {
    std::string in, want;
  };
  // Input that stops too early gets one common message, whatever was open at the time. Otherwise
  // the message names the first offending character and what the parser was looking for. In "01"
  // the number ends after the 0, so the 1 counts as text after the top-level value.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":"x)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"nul", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xc3", "invalid character '\u00c3' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = ParseValue(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
  // The nesting limit is hit before the end of the input, so the error is about depth and not
  // about the missing brackets.
  EXPECT_EQ(ParseValue(std::string(2000, '[')).error().message(), "exceeded max depth");
}

TEST(Json, ParseValueContents) {
  auto v = ParseValue(R"( {"b":1,"a":2,"b":3, "s":"\ud83d\ude00\ud800x\u00e4\/", "bad":")" "\xff" R"("} )");
  ASSERT_TRUE(v) << v.error().message();
  // Five keys are written, but "b" occurs twice, which leaves four.
  EXPECT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)["b"], 3);  // the last duplicate wins
  // The repeated "b" takes the new value 3 yet keeps its first position.
  EXPECT_EQ(v->begin().key(), "b");  // document order kept
  EXPECT_EQ((*v)["s"], "\U0001F600\uFFFDxä/");
  EXPECT_EQ((*v)["bad"], "\uFFFD");

  auto nums = ParseValue("[1, -2, 1.5, 1e21, 1e-7, 1.0, 18446744073709551615, -9223372036854775808, 1e2]");
  ASSERT_TRUE(nums);
  // Integers at the 64-bit limits survive digit for digit, so they cannot have passed through a
  // double. Whole values lose their fraction or exponent (1.0 gives 1, 1e2 gives 100), while 1e21
  // stays in exponent form.
  EXPECT_EQ(WriteValue(*nums), "[1,-2,1.5,1e+21,1e-7,1,18446744073709551615,-9223372036854775808,100]");
  // Beyond the range of a double (about 1.8e308) parsing fails instead of giving infinity.
  EXPECT_FALSE(ParseValue("1e400"));
}

TEST(Json, WriteValueKeyOrder) {
  auto v = ParseValue(R"({"z":1,"a":{"y":[],"b":"<"}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteValue(*v), R"({"z":1,"a":{"y":[],"b":"\u003c"}})");
  EXPECT_EQ(WriteValue(*v, WriteOptions{2, false}),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [],\n    \"b\": \"<\"\n  }\n}");
  // A plain nlohmann::json object sorts its keys when it is built, so "a" comes first here
  // although the text starts with "z".
  nlohmann::json sorted = nlohmann::json::parse(R"({"z":1,"a":2})");
  EXPECT_EQ(WriteValue(sorted), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace kelvra::json
