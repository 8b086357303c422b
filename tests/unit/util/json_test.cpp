/*
 * Tests the JSON helpers. parseJson and parseOrderedJson return a Result holding a document or an
 * error whose message starts with "invalid JSON: "; they skip a leading byte order mark, refuse
 * nesting past kMaxJsonDepth and keep input text out of error messages. dumpJson prints compactly
 * at indent -1 and with two-space indentation when no indent is given. The typed getters return
 * empty optionals for missing fields, wrong types or out-of-range numbers. readFileLimited reads a
 * file up to a byte cap.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <fstream>

#include "emu/emu_dirs.h"

namespace orvane {
namespace {

TEST(Json, ParseSkipsByteOrderMarkAndReportsErrors) {
  auto j = parseJson("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(getInt<int>(*j, "a"), 1);

  // Every input here fails, including an empty string, a lone byte order mark and extra text after
  // a complete value.
  for (std::string_view bad : {"", "{", "{\"a\": 1", "\xEF\xBB\xBF", "garbage", "{\"a\": 1} x"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind with position 0 is a starts-with check: the prefix must open the message, and the next
    // line requires some description after it.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string_view("invalid JSON: ").size());
  }
}

// A parse error may reach the log with the name of the file it came from; the file's bytes must not
// come with it (a service running as root reads files its owner's users may not).
TEST(Json, ParseErrorsNeverCarryTheText) {
  // Each input holds distinctive text that must not be copied into the error message.
  for (std::string_view bad : {"root:$6$Xy7q:19000:0:99999:7:::", "r", "{\"a\": secret-value}", "[1, 2, s3cr3t]",
                               "{\"a\": \"\x01hidden\"}"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
    // Each fragment comes from one of the inputs above; finding any of them in the message means
    // input text reached it.
    for (std::string_view part : {"root", "Xy7q", "secret", "s3cr3t", "hidden"}) {
      EXPECT_EQ(msg.find(part), std::string::npos) << msg;
    }
  }
}

// Copying and printing a value recurse: a document from outside nested 200,000 levels deep used to
// parse and then overflow the stack when it was copied or printed.
TEST(Json, RefusesDeepNestingBeforeAnythingRecursesOverIt) {
  auto nested = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Two hundred thousand levels of arrays under one key; the parse must fail cleanly with the
  // depth message rather than build the tree.
  const std::string hostile = R"({"config": )" + nested(200000, "[", "", "]") + "}";
  auto r = parseJson(hostile);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid JSON: nested deeper than 64 levels");
  // The ordered parser refuses deep nesting too, here of nested objects rather than arrays.
  EXPECT_FALSE(parseOrderedJson(nested(200000, R"({"a":)", "1", "}")).ok());

  // At the limit a document is read, and copied and printed like any other.
  auto atLimit = parseJson(nested(kMaxJsonDepth, "[", "", "]"));
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  // Copying and compact dumping walk the whole tree, so they are exercised at exactly the allowed
  // depth; the dump must equal the input.
  const Json copy = *atLimit;
  EXPECT_EQ(dumpJson(copy, -1), nested(kMaxJsonDepth, "[", "", "]"));
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1, "[", "", "]")).ok());

  // Brackets inside strings, escaped quotes included, are text, not nesting.
  auto text = parseJson(R"({"s": ")" + nested(500, "[", R"(\"{)", "]") + R"("})");
  ASSERT_TRUE(text.ok()) << text.error().message();
  // 500 opening and 500 closing brackets, plus the escaped quote and brace, which decode to two
  // characters: 1000 + 2 = 1002.
  EXPECT_EQ(getString(*text, "s")->size(), 1002u);
}

TEST(Json, OrderedParseKeepsKeyOrder) {
  auto j = parseOrderedJson("\xEF\xBB\xBF{\"z\": 1, \"a\": 2, \"m\": 3}");
  ASSERT_TRUE(j.ok());
  // The compact dump keeps z, a, m in the order they were read, not sorted order.
  EXPECT_EQ(dumpJson(*j, -1), R"({"z":1,"a":2,"m":3})");
  EXPECT_FALSE(parseOrderedJson("[1,").ok());
}

TEST(Json, DumpReplacesInvalidUtf8AndHonoursIndent) {
  Json j = {{"name", std::string("ok\xFF\xC3")}};
  std::string out;
  ASSERT_NO_THROW(out = dumpJson(j, -1));
  // The two invalid bytes come out as two replacement characters, and dumping must not throw.
  EXPECT_EQ(out, "{\"name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");

  OrderedJson o;
  o["b"] = std::string("\x80");
  o["a"] = 1;
  EXPECT_EQ(dumpJson(o, -1), "{\"b\":\"\xEF\xBF\xBD\",\"a\":1}");
  // With no indent given, the dump adds newlines and two-space indents, still in insertion order b
  // then a.
  EXPECT_EQ(dumpJson(o), "{\n  \"b\": \"\xEF\xBF\xBD\",\n  \"a\": 1\n}");
}

// The expected result of each getter for one input; an empty optional means that getter must
// refuse the value.
struct IntCase {
  const char* json;
  std::optional<std::int64_t> i64;
  std::optional<std::int32_t> i32;
  std::optional<std::uint8_t> u8;
  std::optional<std::uint64_t> u64;
  std::optional<double> number;
};

// Integral values convert even when written as 1.0 or 1e2, and a fraction never converts. A value
// outside the target type gives nothing: 256 for uint8, 2147483648 for int32, -1 for any unsigned
// type. -0.0 reads as 0, and 2^63 fits uint64 but not int64. The last numeric case parses to 2^64,
// one past the uint64 maximum, so only jsonNumber accepts it. Strings, bools, null, arrays and
// objects give nothing everywhere.
TEST(Json, NumberGettersAreRangeCheckedAndExact) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  const IntCase cases[] = {
      {"1", 1, 1, 1, 1, 1.0},
      {"1.0", 1, 1, 1, 1, 1.0},
      {"1e2", 100, 100, 100, 100, 100.0},
      {"1.5", {}, {}, {}, {}, 1.5},
      {"255", 255, 255, 255, 255, 255.0},
      {"256", 256, 256, {}, 256, 256.0},
      {"300", 300, 300, {}, 300, 300.0},
      {"-1", -1, -1, {}, {}, -1.0},
      {"-0.0", 0, 0, 0, 0, -0.0},
      {"2147483648", 2147483648LL, {}, {}, 2147483648ULL, 2147483648.0},
      {"9223372036854775808", {}, {}, {}, 9223372036854775808ULL, 9223372036854775808.0},
      {"9.223372036854775808e18", {}, {}, {}, 9223372036854775808ULL, 9223372036854775808.0},
      {"-9223372036854775808", i64min, {}, {}, {}, -9223372036854775808.0},
      {"18446744073709551615", {}, {}, {}, u64max, 18446744073709551615.0},
      {"1.8446744073709552e19", {}, {}, {}, {}, 18446744073709551616.0},
      {"1e300", {}, {}, {}, {}, 1e300},
      {"\"3\"", {}, {}, {}, {}, {}},
      {"true", {}, {}, {}, {}, {}},
      {"null", {}, {}, {}, {}, {}},
      {"[1]", {}, {}, {}, {}, {}},
      {"{\"a\":1}", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parseJson(c.json);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(jsonInt<std::int64_t>(*v), c.i64);
    EXPECT_EQ(jsonInt<std::int32_t>(*v), c.i32);
    EXPECT_EQ(jsonInt<std::uint8_t>(*v), c.u8);
    EXPECT_EQ(jsonInt<std::uint64_t>(*v), c.u64);
    EXPECT_EQ(jsonNumber(*v), c.number);
    // The same through a field of an object.
    Json obj = {{"k", *v}};
    EXPECT_EQ(getInt<std::int64_t>(obj, "k"), c.i64);
    EXPECT_EQ(getNumber(obj, "k"), c.number);
  }
}

// Getters return nullopt instead of throwing when a field is missing, null or of another type.
// getStringList needs every item to be a string and returns an empty vector for an empty list.
// jsonNumberMap needs every value to be a number.
TEST(Json, OtherGettersTolerateWrongTypes) {
  auto doc = parseJson(R"({
    "s": "text", "b": true, "n": 2.5,
    "list": ["a", "b"], "mixed": ["a", 1], "emptyList": [],
    "map": {"x": 1, "y": 2.5}, "badMap": {"x": 1, "y": "2"},
    "nul": null
  })");
  ASSERT_TRUE(doc.ok());
  const Json& d = *doc;

  EXPECT_EQ(getString(d, "s"), "text");
  EXPECT_EQ(getString(d, "b"), std::nullopt);
  EXPECT_EQ(getString(d, "nul"), std::nullopt);
  EXPECT_EQ(getString(d, "missing"), std::nullopt);
  EXPECT_EQ(getBool(d, "b"), true);
  EXPECT_EQ(getBool(d, "s"), std::nullopt);
  EXPECT_EQ(getBool(d, "n"), std::nullopt);
  EXPECT_EQ(getNumber(d, "b"), std::nullopt);
  EXPECT_EQ(getNumber(d, "s"), std::nullopt);

  EXPECT_EQ(getStringList(d, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(getStringList(d, "emptyList"), std::vector<std::string>{});
  EXPECT_EQ(getStringList(d, "mixed"), std::nullopt);
  EXPECT_EQ(getStringList(d, "s"), std::nullopt);

  EXPECT_EQ(jsonNumberMap(d["map"]), (std::map<std::string, double>{{"x", 1.0}, {"y", 2.5}}));
  EXPECT_EQ(jsonNumberMap(d["badMap"]), std::nullopt);
  EXPECT_EQ(jsonNumberMap(d["list"]), std::nullopt);

  // Not an object: every field is absent, nothing throws.
  for (const char* text : {"[1,2]", "\"s\"", "3", "null"}) {
    auto notObj = parseJson(text);
    ASSERT_TRUE(notObj.ok());
    // On a value that is not an object, jsonField returns nullptr rather than throwing.
    EXPECT_EQ(jsonField(*notObj, "s"), nullptr) << text;
    EXPECT_EQ(getString(*notObj, "s"), std::nullopt) << text;
    // The key "0" finds nothing even on the array: field getters do not index into arrays.
    EXPECT_EQ(getInt<int>(*notObj, "0"), std::nullopt) << text;
  }
}

// The file holds 10 bytes. The default limit reads them all, and a limit of exactly 10 also
// succeeds. A limit of 9 fails with the path in the message, a directory fails mentioning
// "directory", and a missing file fails with "open <path>: " plus the system's text. An empty file
// read with limit 0 yields an empty string.
TEST(Json, ReadFileLimited) {
  emu::TempDir dir;
  auto file = dir / "f.json";
  std::ofstream(file) << "0123456789";

  auto whole = readFileLimited(file);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, "0123456789");

  auto exact = readFileLimited(file, 10);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "0123456789");

  auto tooBig = readFileLimited(file, 9);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_NE(tooBig.error().message().find(file.string()), std::string::npos);

  auto folder = readFileLimited(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message().find("directory"), std::string::npos) << folder.error().message();

  auto missing = readFileLimited(dir / "none");
  ASSERT_FALSE(missing.ok());
  // System error text differs between platforms, so only the prefix is checked everywhere and the
  // full text only off Windows.
  EXPECT_EQ(missing.error().message().rfind("open " + (dir / "none").string() + ": ", 0), 0u) << missing.error().message();
#ifndef _WIN32
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none").string() + ": No such file or directory");
#endif

  std::ofstream(dir / "empty");
  auto empty = readFileLimited(dir / "empty", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace orvane
