// A refused channel's text, whose tail the server writes: whatever comes, the description is
// either the text unchanged or a refusal in the user's words.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sshx/refusal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string in(reinterpret_cast<const char*>(bytes), size);
  for (const std::string& text : {in, "Channel opening failure: channel 1 error (" + in}) {
    std::string out = kelvane::sshx::describe_channel_failure(text);
    FUZZ_CHECK(out == text || out.rfind("服务器拒绝打开通道: ", 0) == 0);
  }
  return 0;
}
