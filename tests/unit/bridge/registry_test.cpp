#include <gtest/gtest.h>

#include "bridge/events.h"
#include "bridge/registry.h"
#include "models/records.h"

using namespace kelvane;
using namespace kelvane::bridge;

namespace {

Registry sample_registry() {
  Registry r;
  r.add("Echo", [](std::string text, int64_t n, bool flag) { return Json{{"text", text}, {"n", n}, {"flag", flag}}; });
  r.add("Mode", [](uint32_t mode) { return mode; });
  r.add("Lists", [](std::vector<std::string> paths, std::map<std::string, std::string> kv) {
    return Json{{"paths", paths}, {"kv", kv}};
  });
  r.add("SaveFolder", [](models::Folder f) -> Result<models::Folder> {
    if (f.name.empty()) return Error{"文件夹名称不能为空"};
    f.id = "new";
    return f;
  });
  r.add("Nothing", [] {});
  r.add("MayFail", [](bool fail) -> Result<void> {
    if (fail) return Error{"失败了: 原因"};
    return success();
  });
  r.add("Throws", []() -> int { throw std::runtime_error("bug"); });
  r.add("Stale", []() -> Result<int> { return wrap("保存失败", Error{"远端文件已被修改", ErrorCode::changed_on_server}); });
  return r;
}

}  // namespace

TEST(Registry, DecodesTypedArgumentsAndEncodesResults) {
  Registry r = sample_registry();
  struct Case {
    const char* method;
    Json args;
    Json result;
  } cases[] = {
      {"Echo", {"中文", 9007199254740993LL, true}, {{"text", "中文"}, {"n", 9007199254740993LL}, {"flag", true}}},
      {"Echo", {nullptr, nullptr, nullptr}, {{"text", ""}, {"n", 0}, {"flag", false}}},
      {"Mode", {0755}, 0755},
      {"Lists", {{"/a", "/b"}, {{"k", "v"}}}, {{"paths", {"/a", "/b"}}, {"kv", {{"k", "v"}}}}},
      {"SaveFolder", {{{"name", "生产"}, {"color", 3}}},
       {{"id", "new"},
        {"name", "生产"},
        {"parentId", ""},
        {"sort", 0},
        {"color", 3},
        {"defaults", Json(models::FolderDefaults{})}}},
  };
  for (const auto& c : cases) {
    Answer a = r.call(c.method, c.args);
    ASSERT_FALSE(a.error) << c.method << ": " << *a.error;
    ASSERT_TRUE(a.result) << c.method;
    EXPECT_EQ(Json::parse(*a.result), c.result) << c.method;
  }
  Answer none = r.call("Nothing", Json::array());
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.result);
  Answer ok = r.call("MayFail", {false});
  EXPECT_FALSE(ok.error);
  EXPECT_FALSE(ok.result);
}

TEST(Registry, BadCallsAnswerWithWhatWasWrong) {
  Registry r = sample_registry();
  struct Case {
    const char* method;
    Json args;
    std::string error;
    std::string code = "";
  } cases[] = {
      {"Nope", Json::array(), "未知方法: Nope", "unknown_method"},
      {"Echo", {"a", 1}, "参数错误: Echo 需要 3 个参数，收到 2 个"},
      {"Nothing", {1}, "参数错误: Nothing 需要 0 个参数，收到 1 个"},
      {"Echo", {1, 1, true}, "参数错误: Echo 的第 1 个参数: 应为文本"},
      {"Echo", {"a", "1", true}, "参数错误: Echo 的第 2 个参数: 应为整数"},
      {"Echo", {"a", 1.5, true}, "参数错误: Echo 的第 2 个参数: 应为整数"},
      {"Echo", {"a", 1, "true"}, "参数错误: Echo 的第 3 个参数: 应为布尔值"},
      {"Mode", {-1}, "参数错误: Mode 的第 1 个参数: 应为非负整数"},
      {"Mode", {4294967296LL}, "参数错误: Mode 的第 1 个参数: 应为非负整数"},
      {"Lists", {"/a", Json::object()}, "参数错误: Lists 的第 1 个参数: 应为列表"},
      {"Lists", {{"/a", 2}, Json::object()}, "参数错误: Lists 的第 1 个参数: 字段 [1] 应为文本"},
      {"Lists", {Json::array(), {{"k", 1}}}, "参数错误: Lists 的第 2 个参数: 字段 k 应为文本"},
      {"SaveFolder", {"x"}, "参数错误: SaveFolder 的第 1 个参数: 应为对象"},
      {"SaveFolder", {{{"defaults", {{"port", "22"}}}}}, "参数错误: SaveFolder 的第 1 个参数: 字段 defaults.port 应为整数"},
      {"SaveFolder", {Json::object()}, "文件夹名称不能为空"},
      {"MayFail", {true}, "失败了: 原因"},
      {"Throws", Json::array(), "内部错误: bug"},
      // A wrapped cause keeps its code.
      {"Stale", Json::array(), "保存失败: 远端文件已被修改", "changed_on_server"},
  };
  for (const auto& c : cases) {
    Answer a = r.call(c.method, c.args);
    ASSERT_TRUE(a.error) << c.method << " " << c.args.dump();
    EXPECT_EQ(*a.error, c.error);
    EXPECT_EQ(a.code, c.code) << c.method;
    EXPECT_FALSE(a.result);
  }
  EXPECT_EQ(*r.call("Echo", Json::object()).error, "参数错误: Echo 的参数应为列表");
}

TEST(Events, FramesCarryPayloadOnlyWhenGiven) {
  EXPECT_EQ(event_frame("app:close-request", nullptr), R"({"event":"app:close-request"})");
  Json payload = {{"id", "t1"}, {"data", "aGk="}};
  EXPECT_EQ(event_frame("term:data", &payload), R"({"event":"term:data","payload":{"id":"t1","data":"aGk="}})");
  Json flag = false;
  EXPECT_EQ(event_frame("app:settings-modal", &flag), R"({"event":"app:settings-modal","payload":false})");
}

// Frames are written by a shortcut for plain strings; they must read exactly as the general writer's.
TEST(Events, FramesMatchTheGeneralSerializer) {
  const std::vector<Json> payloads = {
      Json{{"id", "t1"}, {"data", std::string(100000, 'A')}},
      Json{{"line", "引号\" 反斜杠\\ 换行\n 制表\t"}, {"n", 3}, {"ok", true}, {"none", nullptr}},
      Json{{"nested", {{"list", {"a", 1, Json{{"b", "c"}}}}}}, {"empty", Json::object()}},
      Json{{"bad utf-8", std::string("ab\xff\xfe")}, {"\u00e9key", "v"}},
      Json::array({"x", "y"}),
      Json("plain"),
      Json(2.5),
  };
  for (const auto& payload : payloads) {
    Json frame = {{"event", "e"}, {"payload", payload}};
    EXPECT_EQ(event_frame("e", &payload), frame.dump(-1, ' ', false, Json::error_handler_t::replace)) << payload;
  }
}

TEST(Events, AreDroppedWithoutSinksAndDeliveredToEachSink) {
  struct Collect : EventSink {
    std::vector<std::string> frames;
    void send_event(const std::string& frame) override { frames.push_back(frame); }
  };
  Events events;
  events.emit("toast", Json{{"type", "info"}});  // nobody listening: dropped
  auto a = std::make_shared<Collect>(), b = std::make_shared<Collect>();
  events.attach(a);
  events.attach(b);
  events.emit("quickcmds:changed");
  events.detach(b.get());
  events.emit("app:close-request");
  EXPECT_EQ(a->frames.size(), 2u);
  EXPECT_EQ(b->frames, std::vector<std::string>{R"({"event":"quickcmds:changed"})"});
}
