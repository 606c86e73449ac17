#include "bridge/protocol.h"

namespace kelvane::bridge {

ParsedCall parse_call(std::string_view frame) {
  Json request = Json::parse(frame, nullptr, false);
  if (!request.is_object()) return {std::nullopt, answer_frame(Json(), Answer{std::nullopt, "请求格式错误: 不是 JSON 对象"})};
  Json id = request.contains("id") ? request["id"] : Json();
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
  } else if (answer.result) {
    frame += ",\"result\":";
    frame += *answer.result;
  }
  frame += '}';
  return frame;
}

}  // namespace kelvane::bridge
