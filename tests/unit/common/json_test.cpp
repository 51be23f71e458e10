/*
 * Checks the JSON layer: parsing text into Json values, decoding objects into plain structs
 * through field bindings, and encoding with omitted or present members. decodeRecord is the shared
 * path for the decoding tests. It parses the text, binds each Record member to a key with
 * json::field, and returns either the filled record or the first error, whose text the tests
 * compare word for word. The parse tests cover the depth limit and keep input out of syntax error
 * messages.
 */
#include <gtest/gtest.h>

#include "common/json.h"

using namespace korvante;
using json::Json;

namespace {

struct Record {
    std::string name;
    std::optional<bool> flag;
    std::optional<std::vector<std::string>> list;
    std::int64_t count = 0;
};

// Parse and decode failures both come back as the Result's error. On success, members whose keys
// are absent keep their initial values, so an empty object yields an empty name and count 0.
Result<Record> decodeRecord(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return parsed.error();
    Record r;
    auto decoded = json::decodeObject(*parsed, "Record",
                                      {json::field("name", r.name), json::field("flag", r.flag),
                                       json::field("list", r.list), json::field("count", r.count)});
    if (!decoded) return decoded.error();
    return r;
}

}  // namespace

TEST(JsonDecode, KeysMatchRegardlessOfCaseAndUnknownKeysAreIgnored) {
    auto r = decodeRecord(R"({"NAME":"a","Flag":false,"LiSt":[],"other":{"x":1},"count":7})");
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r->name, "a");
    ASSERT_TRUE(r->flag.has_value());
    EXPECT_FALSE(*r->flag);
    ASSERT_TRUE(r->list.has_value());
    EXPECT_TRUE(r->list->empty());
    EXPECT_EQ(r->count, 7);
}

// A JSON null leaves a plain member at its default but resets an optional member to empty. A
// top-level null decodes to an untouched record.
TEST(JsonDecode, NullLeavesPlainFieldsAndClearsOptionalOnes) {
    auto r = decodeRecord(R"({"name":null,"flag":null,"list":null})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "");
    EXPECT_FALSE(r->flag.has_value());
    EXPECT_FALSE(r->list.has_value());
    EXPECT_TRUE(decodeRecord("null").ok());
}

// Keys match without regard to case, so "NAME" binds the same member as "name", and the later
// value overwrites the earlier one.
TEST(JsonDecode, LaterDuplicateKeyWins) {
    auto r = decodeRecord(R"({"name":"first","NAME":"second"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "second");
}

// Each error text names the JSON kind found, the struct and field, and the target type. An element
// of the wrong kind inside an array is reported against the array field with the element type.
TEST(JsonDecode, WrongKindsAreErrors) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({"flag":"yes"})", "json: cannot unmarshal string into field Record.flag of type bool"},
        {R"({"count":1.5})", "json: cannot unmarshal number into field Record.count of type int64"},
        {R"({"list":["a",1]})", "json: cannot unmarshal number into field Record.list of type string"},
        {R"([1])", "json: cannot unmarshal array into value of type Record"},
        {"", "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        auto r = decodeRecord(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.errorText(), c.expected) << c.text;
    }
}

// The message must contain "parse error" but none of the input, so secret values in a malformed
// document do not appear in the error text.
TEST(JsonParse, SyntaxErrorsDoNotEchoTheInput) {
    auto r = json::parse(R"({"uuid":"0b0e5f8c-secret-key" garbage})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText().find("secret"), std::string::npos) << r.errorText();
    EXPECT_NE(r.errorText().find("parse error"), std::string::npos) << r.errorText();
}

TEST(JsonParse, DeepNestingIsRefusedButStringsMayHoldBrackets) {
    // Nesting deeper than kMaxDepth is refused, while exactly kMaxDepth levels are accepted.
    // Brackets inside a string add no depth.
    EXPECT_FALSE(json::parse(std::string(100000, '[') + std::string(100000, ']')).ok());
    EXPECT_TRUE(json::parse("[\"" + std::string(100000, '[') + "\"]").ok());
    EXPECT_TRUE(json::parse(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')).ok());
}

// putOmitEmpty skips an empty string, false, zero and an empty array. putIfPresent writes any
// engaged optional, even false or an empty list, and skips a disengaged one.
TEST(JsonEncode, OmitEmptyAndPresentOptionals) {
    Json out = Json::object();
    json::putOmitEmpty(out, "a", std::string());
    json::putOmitEmpty(out, "b", false);
    json::putOmitEmpty(out, "c", std::int64_t{0});
    json::putOmitEmpty(out, "d", std::vector<std::string>{});
    json::putIfPresent(out, "e", std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    json::putIfPresent(out, "f", std::optional<bool>(false));
    json::putIfPresent(out, "g", std::optional<bool>());
    json::putOmitEmpty(out, "h", std::string("x"));
    EXPECT_EQ(json::compact(out), R"({"e":[],"f":false,"h":"x"})");
    EXPECT_EQ(json::indented(Json::object()), "{}");
}

TEST(JsonEncode, InvalidUtf8IsReplacedNotThrown) {
    Json value = std::string("a\xff" "b");
    // The invalid byte comes out as the UTF-8 replacement character and the bytes around it are
    // kept.
    EXPECT_EQ(json::compact(value), "\"a\xEF\xBF\xBD" "b\"");
}
