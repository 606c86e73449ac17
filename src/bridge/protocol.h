#pragma once
// The bridge's message format, shared by every transport:
//   call   {"id":7,"method":"GetAppState","args":[...]}
//   answer {"id":7,"result":...} | {"id":7,"error":"<message>"[,"code":"<code>"]} | {"id":7}

#include <optional>
#include <string>
#include <string_view>

#include "bridge/registry.h"
#include "core/json.h"

namespace kelvane::bridge {

struct Call {
  Json id;
  std::string method;
  Json args;
};

// A frame that is not a call gives, instead, the answer to send back.
struct ParsedCall {
  std::optional<Call> call;
  std::string error_frame;
};

ParsedCall parse_call(std::string_view frame);
std::string answer_frame(const Json& id, const Answer& answer);

}  // namespace kelvane::bridge
