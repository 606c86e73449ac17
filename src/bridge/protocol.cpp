#include "bridge/protocol.h"

namespace kelvane::bridge {

ParsedCall parse_call(std::string_view frame) {
  // Copying or writing out a value recurses once per level: far deeper nesting than any call
  // needs is refused while parsing, before it can overflow the stack.
  constexpr int kMaxDepth = 64;
  bool too_deep = false;
  auto limit_depth = [&](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return depth <= kMaxDepth;
  };
  Json request = Json::parse(frame, limit_depth, false);
  if (!request.is_object()) return {std::nullopt, answer_frame(Json(), Answer{std::nullopt, "请求格式错误: 不是 JSON 对象"})};
  Json id = request.contains("id") ? request["id"] : Json();
  if (too_deep) return {std::nullopt, answer_frame(id, Answer{std::nullopt, "请求格式错误: 嵌套过深"})};
  auto method = request.find("method");
  if (method == request.end() || !method->is_string())
    return {std::nullopt, answer_frame(id, Answer{std::nullopt, "请求格式错误: 缺少方法名"})};
  Json args = request.contains("args") ? request["args"] : Json::array();
  return {Call{std::move(id), method->get<std::string>(), std::move(args)}, {}};
}

std::string answer_frame(const Json& id, const Answer& answer) {
  std::string frame = "{\"id\":" + codec::dump_tree(id);
  if (answer.error) {
    frame += ",\"error\":";
    codec::write_text(frame, *answer.error);
    if (!answer.code.empty()) {
      frame += ",\"code\":";
      codec::write_text(frame, answer.code);
    }
  } else if (answer.result) {
    frame += ",\"result\":";
    frame += *answer.result;
  }
  frame += '}';
  return frame;
}

}  // namespace kelvane::bridge
