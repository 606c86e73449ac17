// Call frames as the transports hand them over: calls, malformed frames and hostile nesting.
#include <gtest/gtest.h>

#include <string>

#include "bridge/protocol.h"

using namespace kelvane;
using namespace kelvane::bridge;

TEST(Protocol, CallsParseAndBadFramesGetAnAnswer) {
  ParsedCall ok = parse_call(R"({"id":7,"method":"Echo","args":[[["a"]],{"k":{"v":[1]}}]})");
  ASSERT_TRUE(ok.call);
  EXPECT_EQ(ok.call->id, 7);
  EXPECT_EQ(ok.call->method, "Echo");
  EXPECT_EQ(ok.call->args, Json::parse(R"([[["a"]],{"k":{"v":[1]}}])"));

  struct Case {
    std::string frame;
    Json id;  // a discarded value: an id cut short, which no caller can match anyway
    std::string error;
  } cases[] = {
      {"[1]", nullptr, "请求格式错误: 不是 JSON 对象"},
      {R"({"id":3,"args":[]})", 3, "请求格式错误: 缺少方法名"},
      // Nesting this deep overflowed the stack when the call was copied.
      {R"({"id":4,"method":"Echo","args":[)" + std::string(200000, '[') + std::string(200000, ']') + "]}", 4,
       "请求格式错误: 嵌套过深"},
      {R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"method":"Echo"})",
       Json(Json::value_t::discarded), "请求格式错误: 嵌套过深"},
  };
  for (const auto& c : cases) {
    ParsedCall parsed = parse_call(c.frame);
    EXPECT_FALSE(parsed.call) << c.frame.substr(0, 40);
    Json answer = Json::parse(parsed.error_frame);
    EXPECT_EQ(answer["error"], c.error) << c.frame.substr(0, 40);
    if (!c.id.is_discarded()) EXPECT_EQ(answer["id"], c.id) << c.frame.substr(0, 40);
  }
}

TEST(Protocol, AnswersCarryACodeOnlyBesideAnErrorThatHasOne) {
  struct Case {
    Answer answer;
    std::string frame;
  } cases[] = {
      {Answer{R"({"a":1})", std::nullopt}, R"({"id":7,"result":{"a":1}})"},
      {Answer{}, R"({"id":7})"},
      {Answer{std::nullopt, "记录不存在"}, R"({"id":7,"error":"记录不存在"})"},
      {Answer{std::nullopt, "会话不存在: 记录不存在", "not_found"}, R"({"id":7,"error":"会话不存在: 记录不存在","code":"not_found"})"},
      {Answer{std::nullopt, "引号\"与\n换行", "changed_on_server"},
       R"({"id":7,"error":"引号\"与\n换行","code":"changed_on_server"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_frame(7, c.answer), c.frame);
}
