#include "bridge/registry.h"

#include <fmt/format.h>

#include "logx/logx.h"

namespace kelvane::bridge {

std::string detail::argument_error(const std::string& method, size_t index, const std::string& what) {
  return fmt::format("参数错误: {} 的第 {} 个参数: {}", method, index + 1, what);
}

Lane Registry::lane(const std::string& method) const {
  auto it = methods_.find(method);
  return it == methods_.end() ? Lane::Ordinary : it->second.lane;
}

Answer Registry::call(const std::string& method, const Json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return Answer{std::nullopt, fmt::format("未知方法: {}", method), kUnknownMethodCode};
  if (!args.is_array()) return Answer{std::nullopt, fmt::format("参数错误: {} 的参数应为列表", method)};
  if (args.size() != it->second.arity) {
    return Answer{std::nullopt, fmt::format("参数错误: {} 需要 {} 个参数，收到 {} 个", method, it->second.arity,
                                            args.size())};
  }
  try {
    return it->second.invoke(args);
  } catch (const std::exception& e) {
    // A handler bug must not take the process down with it.
    logx::error("桥接方法 {} 内部错误: {}", method, e.what());
    return Answer{std::nullopt, fmt::format("内部错误: {}", e.what())};
  }
}

}  // namespace kelvane::bridge
