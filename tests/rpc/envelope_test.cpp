// Reading JSON-RPC requests from HTTP bodies, the refusals, the response wire form and the
// parameter readers.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The body of every 400 refusal starts with this prefix, and the body of every 422 refusal starts
// with kShape.
constexpr std::string_view kParse = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShape = "Failed to deserialize the JSON body into the target type: ";

// The cases show what counts as JSON: type and subtype compared without regard to case,
// surrounding whitespace ignored, and any +json suffix accepted when something precedes it. A
// parameter must have an "=" and a value, a space inside the type is refused, and control bytes or
// non-ASCII bytes are refused.
TEST(ContentType, JsonMediaTypesOnly) {
  struct Case {
    std::string value;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"Application/Json ; Charset=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {" application/json\t", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/+json", false},
      {"application/", false},
      {"/json", false},
      {"json", false},
      {"", false},
      {"application/json; charset", false},
      {"application /json", false},
      {"application/json\x01", false},
      {"application/json; x=\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(Refusals, ContentTypeComesBeforeTheBody) {
  // With no header at all, the answer is the fixed 415 text, whatever the body.
  auto missing = accept_request(std::nullopt, "{}");
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(missing));
  EXPECT_EQ(std::get<HttpAnswer>(missing),
            (HttpAnswer{415, "text/plain; charset=utf-8", "Expected request with `Content-Type: application/json`"}));
  // Even a body that is far too large is judged by its content type first.
  std::string huge(kMaxRequestBody + 1, ' ');
  // huge is one byte over the limit and would be a 413 if size were checked first; getting 415
  // proves the order.
  auto text_plain = accept_request("text/plain", huge);
  EXPECT_EQ(std::get<HttpAnswer>(text_plain).status, 415u);
}

TEST(Refusals, BodyLimitIsTwoMebibytes) {
  // The request is padded with trailing spaces, which JSON ignores, to exactly kMaxRequestBody
  // (2097152 bytes), which is accepted. One more byte gives the 413.
  std::string request = R"({"jsonrpc":"2.0","method":"rpc.health"})";
  std::string exact = request + std::string(kMaxRequestBody - request.size(), ' ');
  ASSERT_EQ(exact.size(), 2097152u);
  EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(accept_request("application/json", exact)));
  auto over = accept_request("application/json", exact + " ");
  EXPECT_EQ(std::get<HttpAnswer>(over),
            (HttpAnswer{413, "text/plain; charset=utf-8", "Failed to buffer the request body: length limit exceeded"}));
  // refuse_unreadable_body puts the given reason after the same buffering prefix the 413 uses.
  EXPECT_EQ(refuse_unreadable_body("connection reset").body, "Failed to buffer the request body: connection reset");
}

struct Refusal {
  std::string body;
  unsigned status;
  std::string detail;  // expected inside the body, after the fixed prefix
};

TEST(ReadRequest, RefusesWhatIsNotOneRequest) {
  const std::vector<Refusal> cases = {
      {"", 400, "line 1, column 1"},
      {"   \n ", 400, "line 2, column 2"},
      {"{", 400, "line 1, column 2"},
      {R"({"jsonrpc":"2.0","method":"a"} x)", 400, "expected end of input"},
      {R"({"jsonrpc":"2.0","method":"a"}{})", 400, "line 1, column 31"},
      {"{\"jsonrpc\":\"2.0\",\n \"method\":'a'}", 400, "line 2, column 11"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", 400, "ill-formed UTF-8"},
      {R"({"jsonrpc":"2.0","method":"\ud800"})", 400, "surrogate"},
      {R"({"jsonrpc":"2.0","method":"a","id":1E400})", 400, "number overflow parsing '1E400' at line 1 column 40"},
      {"{}", 422, "missing field `jsonrpc` at line 1 column 2"},
      {R"({"jsonrpc":"2.0"})", 422, "missing field `method`"},
      {R"({"method":"rpc.health"})", 422, "missing field `jsonrpc`"},
      {R"({"jsonrpc":2,"method":"a"})", 422, "invalid type: number, expected a string for `jsonrpc` at line 1 column 12"},
      {R"({"jsonrpc":"2.0","method":null})", 422, "expected a string for `method`"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})", 422, "duplicate field `method` at line 1 column 31"},
      {R"({"jsonrpc":"2.0","method":"a","m\u0065thod":"b"})", 422, "duplicate field `method`"},
      {R"({"jsonrpc":"2.0","method":"a","id":1,"id":2})", 422, "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","method":"a","params":{},"params":[]})", 422, "duplicate field `params`"},
      {R"({"x":1,"jsonrpc":"2.0","method":"a","x":{}})", 422, "duplicate field `x` at line 1 column 37"},
      {R"(["2.0","rpc.health"])", 422, "invalid length 2"},
      {R"(["2.0","rpc.health",1,null,5])", 422, "invalid length 5"},
      {R"([])", 422, "invalid length 0"},
      {R"([{"jsonrpc":"2.0","method":"rpc.health"}])", 422, "invalid type: object, expected a string"},
      {R"(["2.0",7,1,null])", 422, "expected a string for `method`"},
      {R"("rpc.health")", 422, "invalid type: string"},
      {"5", 422, "invalid type: number"},
      {"null", 422, "invalid type: null"},
  };
  // Each refusal is checked for status, plain-text content type, the prefix chosen by status, and
  // its detail text.
  for (const Refusal& c : cases) {
    auto read = read_request(c.body);
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(read)) << c.body;
    const auto& answer = std::get<HttpAnswer>(read);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_THAT(answer.body, StartsWith(c.status == 400 ? kParse : kShape)) << c.body;
    EXPECT_THAT(answer.body, HasSubstr(c.detail)) << c.body << " -> " << answer.body;
  }
}

// The prefix up to "params": fills columns 1 to 39, and 128 brackets then fill columns 40 to 167.
// Together with the request object that makes 129 levels, so the 128th bracket at column 167 is
// reported. 127 brackets (128 levels) pass.
TEST(ReadRequest, NestingDeeperThan128IsRefusedBeforeParsing) {
  auto nested = [](std::size_t depth) {
    return R"({"jsonrpc":"2.0","method":"a","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The request object itself is one level.
  EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(read_request(nested(127))));
  auto deep = read_request(nested(128));
  ASSERT_TRUE(std::holds_alternative<HttpAnswer>(deep));
  EXPECT_EQ(std::get<HttpAnswer>(deep).body, std::string(kParse) + "recursion limit exceeded at line 1 column 167");

  // Far deeper than any stack could take, and not even closed.
  auto hostile = read_request(std::string(1'000'000, '['));
  EXPECT_EQ(std::get<HttpAnswer>(hostile).status, 400u);
  // Brackets inside strings do not count.
  std::string in_string = R"({"jsonrpc":"2.0","method":")" + std::string(500, '[') + R"("})";
  EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(read_request(in_string)));
}

TEST(ReadRequest, ReadsObjectAndFourElementArray) {
  // Unknown keys, including "Other" which differs from "other" only in case, are ignored. A
  // jsonrpc of "1.0" is accepted, the method's escapes are decoded, and the id keeps its JSON text
  // with quotes.
  auto obj = read_request(
      " {\"other\":1,\"Other\":[2],\"jsonrpc\":\"1.0\",\"method\":\"m\\u0065\",\"params\":{\"a\":1},\"id\":\"x\"}\n");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(obj));
  const auto& r = std::get<JsonRpcRequest>(obj);
  EXPECT_EQ(r.jsonrpc, "1.0");
  EXPECT_EQ(r.method, "me");
  EXPECT_EQ(r.id, R"("x")");
  EXPECT_EQ(r.params, json({{"a", 1}}));

  // The array form is positional: jsonrpc, method, id, params. The id 1 is kept as the text "1",
  // and a null params means no params.
  auto arr = read_request(R"(["2.0", "rpc.health", 1, null])");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(arr));
  EXPECT_EQ(std::get<JsonRpcRequest>(arr).method, "rpc.health");
  EXPECT_EQ(std::get<JsonRpcRequest>(arr).id, "1");
  EXPECT_FALSE(std::get<JsonRpcRequest>(arr).params.has_value());

  // A leading UTF-8 byte-order mark is skipped before parsing.
  auto bom = read_request("\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"method\":\"m\"}");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(bom));
  EXPECT_EQ(std::get<JsonRpcRequest>(bom).method, "m");

  // A null id in the array form means no id at all, the same as in the object form.
  auto nulls = read_request(R"(["2.0","x",null,{"k":true}])");
  EXPECT_FALSE(std::get<JsonRpcRequest>(nulls).id.has_value());
  EXPECT_EQ(std::get<JsonRpcRequest>(nulls).params, json({{"k", true}}));
}

// The id is kept as the compact JSON text it was written as. Numbers beyond 64 bits and decimals
// keep their exact digits ("1.50" stays "1.50"), strings keep their escapes, and objects lose only
// their whitespace, keeping their key order. A null id becomes no id and is echoed as null.
TEST(ReadRequest, IdsAreEchoedExactly) {
  struct Case {
    std::string id;
    std::optional<std::string> echoed;
  };
  const std::vector<Case> cases = {
      {"7", "7"},
      {"-3", "-3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"1.50", "1.50"},
      {"0.1000000000000000000001", "0.1000000000000000000001"},
      {R"("a b\u00e9\n")", R"("a b\u00e9\n")"},
      {R"({ "b" : 1 , "a" : [ 1 , 2 ] })", R"({"b":1,"a":[1,2]})"},
      {"[]", "[]"},
      {"true", "true"},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_request(R"({"jsonrpc":"2.0","method":"m","id":)" + c.id + "}");
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << c.id;
    const auto& request = std::get<JsonRpcRequest>(read);
    EXPECT_EQ(request.id, c.echoed) << c.id;
    EXPECT_EQ(JsonRpcResponse::ok(request.id, json{{"ok", true}}).to_wire(),
              R"({"jsonrpc":"2.0","result":{"ok":true},"id":)" + c.echoed.value_or("null") + "}");
  }
  auto without = read_request(R"({"jsonrpc":"2.0","method":"m"})");
  EXPECT_FALSE(std::get<JsonRpcRequest>(without).id.has_value());
}

TEST(Response, WireFormInDeclaredOrder) {
  auto ok = JsonRpcResponse::ok(id_text(7), json{{"ok", true}}).to_wire();
  EXPECT_EQ(ok, R"({"jsonrpc":"2.0","result":{"ok":true},"id":7})");
  EXPECT_EQ(ok.size(), 45u);

  json result;
  result["zeta"] = 1;
  result["alpha"] = json{{"y", 2}, {"b", "\xc3\xa9\xe2\x80\x94"}};
  EXPECT_EQ(JsonRpcResponse::ok(std::nullopt, result).to_wire(),
            "{\"jsonrpc\":\"2.0\",\"result\":{\"alpha\":{\"b\":\"\xc3\xa9\xe2\x80\x94\",\"y\":2},\"zeta\":1},\"id\":null}");

  EXPECT_EQ(JsonRpcResponse::err(id_text(json::array({1, "x"})), -32601, "Method not found:  page_url").to_wire(),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found:  page_url"},"id":[1,"x"]})");
  EXPECT_EQ(JsonRpcResponse::ok(id_text(nullptr), json::array()).to_wire(), R"({"jsonrpc":"2.0","result":[],"id":null})");
}

// Each invalid byte becomes one U+FFFD (EF BF BD): \xff and \xfe each give one. This holds for
// keys too, so the wire stays parseable JSON. json_answer wraps the result as a 200
// application/json reply.
TEST(Response, InvalidUtf8NeverThrows) {
  std::string bad = "a\xff\xfe" "b";
  std::string wire;
  ASSERT_NO_THROW(wire = JsonRpcResponse::err(std::nullopt, -32000, bad).to_wire());
  EXPECT_EQ(wire, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"},\"id\":null}");
  ASSERT_NO_THROW(wire = JsonRpcResponse::ok(std::nullopt, json{{bad, bad}}).to_wire());
  EXPECT_TRUE(json::accept(wire));
  auto answer = json_answer(json{{"k", bad}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_TRUE(json::accept(answer.body));
}

// ---- parameter readers ---------------------------------------------------------------------------

TEST(ParamReaders, AcceptOnlyTheirKind) {
  // Integral values written as floats (-0.0, 1280.0, 1e3) are not integers to the integer readers,
  // and 18446744073709551616 is one past u64 max, so u64 refuses it. For u32, 4294967297 is 2^32 +
  // 1 and keeps only its low 32 bits, 1, while u64 max cuts to 4294967295.
  const std::optional<json> params = json::parse(R"({
    "s": "text", "empty": "", "t": true, "f": false, "one": 1, "zero": 0, "neg": -1, "negzero": -0.0,
    "float": 1280.0, "exp": 1e3, "big": 4294967297, "u64max": 18446744073709551615,
    "huge": 18446744073709551616, "frac": 2.5, "str_num": "800", "null": null, "arr": [1], "obj": {}
  })");
  // text_param: strings only
  EXPECT_EQ(text_param(params, "s"), "text");
  EXPECT_EQ(text_param(params, "empty"), "");
  // Names are matched exactly, so "S" does not find "s".
  for (auto name : {"one", "t", "null", "arr", "obj", "absent", "S"}) EXPECT_FALSE(text_param(params, name)) << name;
  // bool_param: true and false only
  EXPECT_EQ(bool_param(params, "t"), true);
  EXPECT_EQ(bool_param(params, "f"), false);
  for (auto name : {"one", "s", "null"}) EXPECT_FALSE(bool_param(params, name)) << name;
  // u32_param: non-negative integers written as such, cut to the low 32 bits
  EXPECT_EQ(u32_param(params, "one"), 1u);
  EXPECT_EQ(u32_param(params, "zero"), 0u);
  EXPECT_EQ(u32_param(params, "big"), 1u);
  EXPECT_EQ(u32_param(params, "u64max"), 4294967295u);
  for (auto name : {"neg", "negzero", "float", "exp", "huge", "frac", "str_num", "null"}) EXPECT_FALSE(u32_param(params, name)) << name;
  // u64_param: the same without the cut
  EXPECT_EQ(u64_param(params, "big"), 4294967297u);
  EXPECT_EQ(u64_param(params, "u64max"), UINT64_MAX);
  for (auto name : {"neg", "negzero", "float", "exp", "huge", "frac", "str_num"}) EXPECT_FALSE(u64_param(params, name)) << name;
  // number_param: any number
  EXPECT_EQ(number_param(params, "one"), 1.0);
  EXPECT_EQ(number_param(params, "neg"), -1.0);
  EXPECT_EQ(number_param(params, "frac"), 2.5);
  EXPECT_EQ(number_param(params, "exp"), 1000.0);
  EXPECT_EQ(number_param(params, "huge"), 18446744073709551616.0);
  for (auto name : {"str_num", "t", "null"}) EXPECT_FALSE(number_param(params, name)) << name;
}

// Parameters that are not an object have no members: neither the array's first element under "0"
// nor the string "s" can be read by name, and absent params behave the same.
TEST(ParamReaders, NonObjectParamsHaveNoMembers) {
  for (const char* text : {"[\"s\"]", "\"s\"", "5", "true", "null"}) {
    std::optional<json> params = json::parse(text);
    EXPECT_FALSE(text_param(params, "s")) << text;
    EXPECT_FALSE(u32_param(params, "0")) << text;
  }
  EXPECT_FALSE(text_param(std::nullopt, "s"));
}

}  // namespace
}  // namespace dalu::rpc
