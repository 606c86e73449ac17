#pragma once
// The bytes of the terminal file-transfer protocol: CRCs, ZDLE escaping, hex and binary headers and
// data subpackets. Reading goes through a ByteSource so the same parser serves the live engine (a
// queue with time limits) and the fuzzer (a buffer).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::zmodem {

inline constexpr char ZPAD = '*', ZDLE = 0x18, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';

enum FrameType : uint8_t {
  ZRQINIT = 0, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF, ZFERR, ZCRC,
  ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR
};

// Subpacket ends (the byte after ZDLE).
inline constexpr char ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k';

// ZRINIT capability flags (ZF0).
inline constexpr uint8_t CANFDX = 0x01, CANOVIO = 0x02, CANFC32 = 0x20, ESCCTL = 0x40;

// 8 CAN, 10 BS, NUL: stops a peer at any point of the protocol.
inline constexpr std::string_view kAbortSequence{"\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b\0", 19};

uint16_t crc16(std::string_view data, uint16_t crc = 0);
uint32_t crc32(std::string_view data, uint32_t crc = 0);  // the usual reflected one, chainable

struct Header {
  uint8_t type = 0;
  std::array<uint8_t, 4> b{};  // ZP0..ZP3, i.e. ZF3..ZF0

  uint32_t pos() const { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
  uint8_t f0() const { return b[3]; }
  static Header at(uint8_t type, uint32_t pos) {
    return Header{type, {uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)}};
  }
  static Header flags(uint8_t type, uint8_t f0, uint8_t f1 = 0) { return Header{type, {0, 0, f1, f0}}; }
};

// Appends `data` with every byte a peer's line could eat escaped: ZDLE, DLE, XON, XOFF (with and
// without the high bit), CR after '@', and every control byte when `all_ctl`.
class Escaper {
 public:
  explicit Escaper(bool all_ctl = false) : all_ctl_(all_ctl) {}
  void put(std::string& out, std::string_view data);

 private:
  bool all_ctl_;
  char last_ = 0;
};

std::string hex_header(const Header& h);
std::string bin_header(const Header& h, bool crc32);
// One data subpacket: escaped data, ZDLE, the end, the escaped CRC.
void append_subpacket(std::string& out, std::string_view data, char end, bool crc32, Escaper& esc);

// Reading. get() returns a byte, kTimeout or kClosed.
inline constexpr int kTimeout = -1, kClosed = -2;
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int get(std::chrono::milliseconds wait) = 0;
};

// What reading a header or subpacket ended with, besides success.
enum class ReadResult { Ok, Timeout, Closed, Cancelled, BadCrc, Garbage, TooLong };

// Hunts for the next header; gives up after `garbage_limit` bytes that are not one.
ReadResult read_header(ByteSource& in, Header& h, std::chrono::milliseconds wait, size_t garbage_limit = 8192,
                       bool* used_crc32 = nullptr);
// Reads one subpacket of at most `max` bytes into `data`; `end` receives its ZCRCx byte.
ReadResult read_subpacket(ByteSource& in, bool crc32, std::string& data, char& end, size_t max,
                          std::chrono::milliseconds wait);

// Finds a valid hex ZRQINIT/ZRINIT header in ordinary output: its type and where it starts ("*"
// before ZDLE), or npos. `partial` is set when the text ends inside what may become one.
struct StartHeader {
  size_t at = std::string_view::npos;
  size_t end = 0;  // just past the header's hex digits and CRC
  Header h;
};
StartHeader find_start_header(std::string_view text, size_t& partial_from);

// Whether ordinary output holds the opening of a header ("*", ZDLE, then A, B or C).
bool has_frame_marker(std::string_view text);

}  // namespace kelvane::zmodem
