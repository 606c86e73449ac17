// The Telnet command filter, two ways: the input as raw server bytes (the answers must be whole
// refusals), and the input as a script of data bytes and commands, encoded as a server would
// send them (the data must come out exactly and every proposal must get its refusal).
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "telnetx/telnet.h"

using kelvane::telnetx::Filter;

namespace {

constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb', SB = '\xfa', SE = '\xf0';

std::string filter_all(std::string_view in, std::string& replies) {
  Filter f;
  std::string data;
  for (char c : in) {
    if (f.feed(static_cast<unsigned char>(c), replies)) data += c;
  }
  return data;
}

void raw_bytes(std::string_view in) {
  std::string replies;
  std::string data = filter_all(in, replies);
  FUZZ_CHECK(data.size() <= in.size());
  FUZZ_CHECK(replies.size() % 3 == 0);
  for (size_t i = 0; i < replies.size(); i += 3) {
    FUZZ_CHECK(replies[i] == IAC && (replies[i + 1] == DONT || replies[i + 1] == WONT));
  }
}

void script(std::string_view in) {
  std::string stream, data, replies;
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    char arg = in[i + 1];
    switch (static_cast<unsigned char>(in[i]) % 6) {
      case 0:
        data += arg;
        stream += arg;
        if (arg == IAC) stream += IAC;
        if (arg == '\r') stream += '\0';  // a data CR travels as "CR NUL"
        break;
      case 1:
        stream += {IAC, WILL, arg};
        replies += {IAC, DONT, arg};
        break;
      case 2:
        stream += {IAC, DO, arg};
        replies += {IAC, WONT, arg};
        break;
      case 3:
        stream += {IAC, (arg & 1) ? WONT : DONT, arg};
        break;
      case 4:
        stream += {IAC, SB, arg};
        if (arg == IAC) stream += IAC;
        stream += {IAC, SE};
        break;
      case 5:
        // NOP, data mark, break, interrupt, abort output, are you there, erase, erase line, go ahead.
        stream += {IAC, static_cast<char>(241 + static_cast<unsigned char>(arg) % 9)};
        break;
    }
  }
  std::string got_replies;
  std::string got = filter_all(stream, got_replies);
  FUZZ_CHECK(got == data);
  FUZZ_CHECK(got_replies == replies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  raw_bytes(in);
  script(in);
  return 0;
}
