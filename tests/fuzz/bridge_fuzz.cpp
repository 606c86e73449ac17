// Bridge frames: parsing a call, decoding its arguments to typed parameters, answering.
// Every frame gets an answer that is a JSON object carrying the call's id; decoded values
// are the ones sent, and records read back the way they were written.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protocol.h"
#include "bridge/registry.h"
#include "check.h"
#include "models/records.h"

using namespace kelvane;
using namespace kelvane::bridge;

namespace {

// A record written out must read back to the same JSON.
template <class T>
Json same_record(const T& record) {
  Json written = record;
  auto again = codec::decode<T>(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(Json(again.value()) == written);
  return written;
}

Registry make_registry() {
  Registry r;
  r.add("Echo", [](std::string text, int64_t n, bool flag) { return Json{text, n, flag}; });
  r.add("Numbers", [](int32_t a, uint32_t b, uint16_t c, int64_t d, uint64_t e, double f) {
    return Json{a, b, c, d, e, f};
  });
  r.add("Lists", [](std::vector<std::string> a, std::map<std::string, std::string> b, std::vector<int64_t> c) {
    return Json{a, b, c};
  });
  r.add("SaveSession", [](models::Session s) { return same_record(s); });
  r.add("SaveFolder", [](models::Folder f) -> Result<Json> {
    if (f.name.empty()) return Error{"文件夹名称不能为空"};
    return same_record(f);
  });
  r.add("Import", [](std::vector<models::ImportSession> items) { return Json(items); });
  r.add("SaveTunnel", [](models::Tunnel t) { return same_record(t); });
  r.add("Nothing", [] {});
  return r;
}

const Registry& registry() {
  static const Registry r = make_registry();
  return r;
}

// Methods whose answer lists the decoded arguments: each must equal what was sent (null reads as zero).
bool echoes_arguments(const std::string& method) { return method == "Echo" || method == "Numbers"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  ParsedCall parsed = parse_call(frame);
  FUZZ_CHECK(parsed.call.has_value() == parsed.error_frame.empty());
  if (!parsed.call) {
    Json answer = Json::parse(parsed.error_frame, nullptr, false);
    FUZZ_CHECK(answer.is_object() && answer.contains("id") && answer["error"].is_string());
    return 0;
  }
  const Call& call = *parsed.call;
  Answer answer = registry().call(call.method, call.args);
  FUZZ_CHECK(!(answer.error && answer.result));
  // The answer is JSON text: it must read back, and echo what was sent.
  Json result = answer.result ? Json::parse(*answer.result, nullptr, false) : Json();
  FUZZ_CHECK(!answer.result || !result.is_discarded());
  if (answer.result && echoes_arguments(call.method)) {
    for (size_t i = 0; i < call.args.size(); ++i) {
      if (!call.args[i].is_null()) FUZZ_CHECK(result[i] == call.args[i]);
    }
  }
  Json sent = Json::parse(answer_frame(call.id, answer), nullptr, false);
  FUZZ_CHECK(sent.is_object() && sent["id"] == call.id);
  FUZZ_CHECK(sent.contains("error") == answer.error.has_value());
  FUZZ_CHECK(sent.contains("result") == answer.result.has_value());
  FUZZ_CHECK(sent.contains("code") == (answer.error && !answer.code.empty()));
  FUZZ_CHECK(!answer.result || sent["result"] == result);
  return 0;
}
