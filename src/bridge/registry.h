#pragma once
// The bridge's method registry: methods by name with positional JSON arguments, decoded to the
// handler's parameter types. Every call gets an answer; a bad call never reaches the handler.
//
// Handlers may return void, a value, Result<void> or Result<T>. Register everything before any
// transport starts: the registry is read-only while calls run.

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "models/codec.h"

namespace kelvane::bridge {

struct Answer {
  std::optional<std::string> result;  // JSON text; absent for methods without a result
  std::optional<std::string> error;
  std::string code{};  // beside an error, what the caller may branch on; empty for none
};

// Calls that answer or cancel what other calls wait for (a host-key question, a dialog, a job, an open
// channel) run on threads of their own, so they never queue behind the very waits they end.
enum class Lane { Ordinary, Release };

// The bridge's own refusal of a method it does not have.
inline constexpr const char* kUnknownMethodCode = "unknown_method";

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R (C::*)(A...) const> {};

std::string argument_error(const std::string& method, size_t index, const std::string& what);

template <class R, class Fn, class Tuple>
Answer invoke_and_encode(Fn& fn, Tuple& args) {
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::move(args));
    return {};
  } else if constexpr (is_result<R>::value) {
    R r = std::apply(fn, std::move(args));
    if (!r.ok()) return Answer{std::nullopt, r.error().message, std::string(code_name(r.error().code))};
    if constexpr (std::is_same_v<R, Result<void>>) {
      return {};
    } else {
      return Answer{codec::dump(r.value()), std::nullopt};
    }
  } else {
    return Answer{codec::dump(std::apply(fn, std::move(args))), std::nullopt};
  }
}

}  // namespace detail

class Registry {
 public:
  template <class F>
  void add(const std::string& name, F fn, Lane lane = Lane::Ordinary) {
    using Sig = detail::signature<F>;
    using Args = typename Sig::args;
    constexpr size_t arity = std::tuple_size_v<Args>;
    methods_[name] = Method{arity, lane, [name, fn = std::move(fn)](const Json& json_args) mutable -> Answer {
                              Args args{};
                              std::optional<std::string> bad;
                              decode_each(name, json_args, args, bad, std::make_index_sequence<arity>{});
                              if (bad) return Answer{std::nullopt, *bad};
                              return detail::invoke_and_encode<typename Sig::result>(fn, args);
                            }};
  }

  // `args` is the call's argument list. Never throws.
  Answer call(const std::string& method, const Json& args) const;

  bool has(const std::string& method) const { return methods_.count(method) != 0; }

  // Ordinary for a method it does not have: its refusal waits on nothing.
  Lane lane(const std::string& method) const;

 private:
  struct Method {
    size_t arity = 0;
    Lane lane = Lane::Ordinary;
    std::function<Answer(const Json&)> invoke;
  };

  template <class Tuple, size_t... I>
  static void decode_each(const std::string& name, const Json& json_args, Tuple& args, std::optional<std::string>& bad,
                          std::index_sequence<I...>) {
    (decode_one(name, json_args, I, std::get<I>(args), bad), ...);
  }

  template <class T>
  static void decode_one(const std::string& name, const Json& json_args, size_t index, T& out,
                         std::optional<std::string>& bad) {
    if (bad) return;
    const Json& value = json_args[index];
    try {
      // null stands for the zero value, as a missing record key does.
      if (!value.is_null()) codec::read(value, out);
    } catch (const codec::DecodeFailure& f) {
      bad = detail::argument_error(name, index, codec::describe(f));
    }
  }

  std::unordered_map<std::string, Method> methods_;
};

}  // namespace kelvane::bridge
