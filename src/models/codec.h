#pragma once
// Strict JSON reading and writing of records.
//
// Reading: a missing or null key leaves the field as it was (the zero value of a fresh record, or
// a default the caller filled in first); a key of the wrong type is an error naming the field.
// Writing: every field in declaration order; keys a record lists in kOmitWhenEmpty are left out
// while their text (or list) is empty. dump() writes the same text as Json(v).dump() with bad
// UTF-8 replaced, without building the tree first: lists of thousands of records went out slowly.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kelvane::codec {

// Thrown only between the read functions below; decode() turns it into an Error.
struct DecodeFailure {
  std::string path;
  std::string expected;
};

[[noreturn]] inline void fail(const char* expected) { throw DecodeFailure{"", expected}; }

inline void read(const Json& j, std::string& out) {
  if (!j.is_string()) fail("应为文本");
  out = j.get_ref<const std::string&>();
}

inline void read(const Json& j, bool& out) {
  if (!j.is_boolean()) fail("应为布尔值");
  out = j.get<bool>();
}

inline void read(const Json& j, double& out) {
  if (!j.is_number()) fail("应为数字");
  out = j.get<double>();
}

template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
void read(const Json& j, Int& out) {
  constexpr const char* kExpected = std::is_signed_v<Int> ? "应为整数" : "应为非负整数";
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) fail(kExpected);
    out = static_cast<Int>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
      fail(kExpected);
    out = static_cast<Int>(v);
  } else if (j.is_number_float()) {
    // A script may send 3.0 for 3; anything with a fraction or out of range is refused.
    double v = j.get<double>();
    if (!std::isfinite(v) || v != std::trunc(v) || v < static_cast<double>(std::numeric_limits<Int>::min()) ||
        v >= std::ldexp(1.0, std::numeric_limits<Int>::digits))
      fail(kExpected);
    out = static_cast<Int>(v);
  } else {
    fail(kExpected);
  }
}

template <class T>
void read(const Json& j, std::vector<T>& out);
inline void read(const Json& j, std::map<std::string, std::string>& out);
template <class T>
  requires requires(const Json& j, T& v) { kv_read_fields(j, v); }
void read(const Json& j, T& out);

template <class T>
void read_at(const Json& j, std::string_view step, T& out) {
  try {
    read(j, out);
  } catch (DecodeFailure& f) {
    f.path = f.path.empty() ? std::string(step) : std::string(step) + (f.path[0] == '[' ? "" : ".") + f.path;
    throw;
  }
}

template <class T>
void read(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) fail("应为列表");
  out.clear();
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    if (!j[i].is_null()) read_at(j[i], "[" + std::to_string(i) + "]", item);
    out.push_back(std::move(item));
  }
}

inline void read(const Json& j, std::map<std::string, std::string>& out) {
  if (!j.is_object()) fail("应为文本映射");
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) throw DecodeFailure{it.key(), "应为文本"};
    out[it.key()] = it.value().template get<std::string>();
  }
}

template <class T>
  requires requires(const Json& j, T& v) { kv_read_fields(j, v); }
void read(const Json& j, T& out) {
  if (!j.is_object()) fail("应为对象");
  kv_read_fields(j, out);
}

// One field of a record: absent or null keeps the current value.
template <class T>
void field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  read_at(*it, key, out);
}

inline std::string describe(const DecodeFailure& f) {
  return f.path.empty() ? f.expected : "字段 " + f.path + " " + f.expected;
}

// Reads into `into` (a fresh record gives zero values for missing keys).
template <class T>
Result<T> decode(const Json& j, T into = T{}) {
  try {
    read(j, into);
    return into;
  } catch (const DecodeFailure& f) {
    return Error{describe(f)};
  }
}

template <class T>
void write_field(Json& j, const char* key, const T& value) {
  j[key] = value;
}

template <class T>
void omit_empty(Json& j) {
  if constexpr (requires { T::kOmitWhenEmpty; }) {
    for (std::string_view key : T::kOmitWhenEmpty) {
      auto it = j.find(std::string(key));
      if (it == j.end()) continue;
      bool empty_text = it->is_string() && it->template get_ref<const std::string&>().empty();
      bool empty_list = it->is_array() && it->empty();
      if (empty_text || empty_list) j.erase(it);
    }
  }
}

// ---- text writing --------------------------------------------------------------------------------

inline std::string dump_tree(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Plain ASCII goes between quotes as it is; anything to escape, or non-ASCII to check as UTF-8, is
// left to the general serializer so both always agree.
inline void write_text(std::string& out, std::string_view text) {
  unsigned char bad = 0;
  for (unsigned char c : text) bad |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\') | (c >= 0x80));
  if (bad) {
    out += dump_tree(Json(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

inline void write(std::string& out, const std::string& v) { write_text(out, v); }
inline void write(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
void write(std::string& out, const Int& v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// Anything without a writer of its own (numbers with fractions, Json values) goes through the tree.
template <class T>
void write(std::string& out, const T& v) {
  out += dump_tree(Json(v));
}

template <class T>
  requires requires(std::string& out, const T& v, bool& first) { kv_write_fields(out, v, first); }
void write(std::string& out, const T& v);

template <class T>
void write(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write(out, v[i]);
  }
  out += ']';
}

inline void write(std::string& out, const std::map<std::string, std::string>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ',';
    first = false;
    write_text(out, key);
    out += ':';
    write_text(out, value);
  }
  out += '}';
}

template <class T>
  requires requires(std::string& out, const T& v, bool& first) { kv_write_fields(out, v, first); }
void write(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  kv_write_fields(out, v, first);
  out += '}';
}

template <class T>
constexpr bool is_list = false;
template <class T>
constexpr bool is_list<std::vector<T>> = true;

template <class Record, class T>
void write_member(std::string& out, bool& first, std::string_view key, const T& value) {
  // Text and lists are left out while empty, as omit_empty does on the tree.
  if constexpr (requires { Record::kOmitWhenEmpty; } && (std::is_same_v<T, std::string> || is_list<T>)) {
    const auto& omit = Record::kOmitWhenEmpty;
    if (value.empty() && std::find(omit.begin(), omit.end(), key) != omit.end()) return;
  }
  if (!first) out += ',';
  first = false;
  write_text(out, key);
  out += ':';
  write(out, value);
}

// The JSON text of a value.
template <class T>
std::string dump(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace kelvane::codec

#define KV_CODEC_TEXT(member) ::kelvane::codec::write_member<Rec>(out, first, #member, v.member);
#define KV_CODEC_WRITE(member) ::kelvane::codec::write_field(j, #member, v.member);
#define KV_CODEC_READ(member) ::kelvane::codec::field(j, #member, v.member);

// Declares JSON reading and writing for a record whose member names are its JSON keys.
#define KV_RECORD(Type, ...)                                              \
  inline void to_json(::kelvane::Json& j, const Type& v) {                \
    j = ::kelvane::Json::object();                                        \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(KV_CODEC_WRITE, __VA_ARGS__)) \
    ::kelvane::codec::omit_empty<Type>(j);                                \
  }                                                                       \
  inline void kv_read_fields(const ::kelvane::Json& j, Type& v) {         \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(KV_CODEC_READ, __VA_ARGS__))  \
  }                                                                       \
  inline void kv_write_fields(std::string& out, const Type& v, bool& first) { \
    using Rec = Type;                                                     \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(KV_CODEC_TEXT, __VA_ARGS__))  \
  }
