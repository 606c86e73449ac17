#pragma once
// The library reports a refused channel as "Channel opening failure: channel N error (CODE) TEXT",
// where TEXT is whatever the server sent (often nothing). Users get the reason code spelled out.

#include <string>
#include <string_view>

namespace kelvane::sshx {

// The refusal in the user's words, the server's own text after it; any other text unchanged.
std::string describe_channel_failure(std::string_view library_text);

}  // namespace kelvane::sshx
