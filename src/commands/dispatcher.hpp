#pragma once
// Routes the page's command calls to their bodies.
//
// A call is a name, a JSON object of arguments and a reply callback. A known name starts one
// task on the runtime, which reads the arguments by key (camelCase), runs the body with the
// managed objects, and replies once: the result's JSON form, null for commands without one,
// or the failure's message text as a JSON string. Argument errors reply before the body runs.
//
// Adding a command is one call:
//   dispatcher.add<std::vector<json::Uuid>>("save_favorites", {"serverIds"},
//       [](const Managed& m, std::vector<json::Uuid> ids) -> Task<void> { ... });
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/managed.hpp"
#include "app_error/app_error.hpp"
#include "json/codec.hpp"
#include "json/schema.hpp"
#include "json/strict.hpp"

namespace corvane::commands {

namespace asio = boost::asio;

// Every command body returns its result or the AppError that reaches the page.
template <class R>
using Task = asio::awaitable<std::expected<R, errors::AppError>>;

// The one reply of a call: the JSON value that resolves the page's promise, or the JSON value
// (a string) that rejects it.
using Reply = std::expected<boost::json::value, boost::json::value>;
using Responder = std::function<void(Reply)>;

struct Invocation {
  std::string command;
  json::Node args;  // an object; anything else reads as an object without keys
  Responder respond;
};

// Argument error texts (the framework's own wording; the page only relies on the rejection).
std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view why);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

const json::Node* find_arg(const json::Node& args, std::string_view key);

// The reply's own text rather than an Error: the framework turns the call away before any
// command runs, and the page receives this text as it is, with no AppError to pick a text by
// code and nothing beneath it to keep.
template <class T>
std::expected<T, std::string> read_arg(std::string_view command, const json::Node& args,
                                       std::string_view key) {
  const json::Node* n = find_arg(args, key);
  if (!n) {
    if constexpr (is_optional<T>::value)
      return T{};
    else
      return std::unexpected(missing_argument(command, key));
  }
  auto r = json::read_node<T>(*n);
  if (!r) return std::unexpected(invalid_argument(command, key, r.error().message()));
  return std::move(*r);
}

template <class R>
boost::json::value result_to_json(const R& r) {
  return json::to_value(r);
}

template <class T>
struct task_value {};
template <class R>
struct task_value<asio::awaitable<std::expected<R, errors::AppError>>> {
  using type = R;
};

// A command's part of the page's contract, from the very types its registration reads and
// writes: each argument key in order with its schema and whether it may be left out, and the
// reply's schema (null for a command without a result).
template <class R, class... Args>
boost::json::object describe_command(json::SchemaDefs& defs, [[maybe_unused]] std::span<const std::string_view> keys) {
  boost::json::object args;
  std::size_t i = 0;
  (args.emplace(keys[i++], boost::json::object{{"schema", json::schema_of<Args>(defs)},
                                               {"required", !is_optional<Args>::value}}),
   ...);
  boost::json::value reply;
  if constexpr (std::is_void_v<R>)
    reply = json::schema_of<std::nullptr_t>(defs);
  else
    reply = json::schema_of<R>(defs);
  return boost::json::object{{"args", std::move(args)}, {"reply", std::move(reply)}};
}

}  // namespace detail

class Dispatcher {
 public:
  using Handler = std::function<asio::awaitable<Reply>(const Managed&, const Invocation&)>;

  Dispatcher(Managed managed, asio::any_io_executor executor);

  // Starts the command named by `call` as its own task and returns true; returns false (and
  // does nothing else) when no command has that exact name.
  bool dispatch(Invocation call);

  bool knows(std::string_view name) const { return handlers_.contains(std::string(name)); }
  const Managed& managed() const { return managed_; }

  // Registers `name` with its argument keys, in the body's parameter order. The keys are the
  // page's own words and must outlive the dispatcher (string literals).
  template <class... Args, class Body>
    requires std::invocable<Body, const Managed&, Args...>
  void add(std::string name, std::array<std::string_view, sizeof...(Args)> keys, Body body) {
    using Result = typename detail::task_value<std::invoke_result_t<Body&, const Managed&, Args...>>::type;
    signatures_.insert_or_assign(name, Signature{{keys.begin(), keys.end()}, &detail::describe_command<Result, Args...>});
    std::string label = name;
    add_handler(std::move(name),
                [label = std::move(label), keys, body = std::move(body)](
                    const Managed& m, const Invocation& call) -> asio::awaitable<Reply> {
                  return run<Args...>(label, keys, body, m, call);
                });
  }

  void add_handler(std::string name, Handler handler);

  // Every command registered with `add`, by name: its arguments and reply as JSON Schema, the
  // records they use described once in `defs`.
  boost::json::object contract(json::SchemaDefs& defs) const;

 private:
  struct Signature {
    std::vector<std::string_view> keys;
    boost::json::object (*describe)(json::SchemaDefs&, std::span<const std::string_view>);
  };

  template <class... Args, std::size_t... I>
  static std::expected<std::tuple<Args...>, std::string> read_all(
      [[maybe_unused]] std::string_view name, [[maybe_unused]] const std::array<std::string_view, sizeof...(Args)>& keys,
      const json::Node& args, std::index_sequence<I...>) {
    std::tuple<std::optional<Args>...> parts;
    std::string error;
    // Left to right; the first bad argument ends the call.
    (([&] {
       if (!error.empty()) return;
       auto r = detail::read_arg<Args>(name, args, keys[I]);
       if (!r)
         error = std::move(r.error());
       else
         std::get<I>(parts).emplace(std::move(*r));
     }()),
     ...);
    if (!error.empty()) return std::unexpected(std::move(error));
    return std::tuple<Args...>(std::move(*std::get<I>(parts))...);
  }

  template <class... Args, class Body>
  static asio::awaitable<Reply> run(std::string name,
                                    std::array<std::string_view, sizeof...(Args)> keys, Body body,
                                    const Managed& m, const Invocation& call) {
    auto args = read_all<Args...>(name, keys, call.args, std::index_sequence_for<Args...>{});
    if (!args) co_return std::unexpected(boost::json::value(std::move(args.error())));
    auto call_body = [&](auto&&... a) { return body(m, std::move(a)...); };
    auto result = co_await std::apply(call_body, std::move(*args));
    if (!result) co_return std::unexpected(result.error().to_json_value());
    using R = typename std::remove_cvref_t<decltype(result)>::value_type;
    if constexpr (std::is_void_v<R>)
      co_return boost::json::value(nullptr);
    else
      co_return detail::result_to_json(*result);
  }

  Managed managed_;
  asio::any_io_executor executor_;
  std::unordered_map<std::string, Handler> handlers_;
  std::map<std::string, Signature> signatures_;
};

}  // namespace corvane::commands
