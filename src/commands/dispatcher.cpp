#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

#include "runtime/runtime.hpp"

namespace corvane::commands {

std::string missing_argument(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string invalid_argument(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

namespace detail {

const json::Node* find_arg(const json::Node& args, std::string_view key) {
  const json::Node::Object* obj = args.object();
  if (!obj) return nullptr;
  // The page's arguments object comes through JSON.stringify, so keys are unique; should one
  // repeat anyway, the last one wins, as in the page's own object.
  const json::Node* found = nullptr;
  for (const auto& m : *obj)
    if (m.key == key) found = &m.value;
  return found;
}

}  // namespace detail

Dispatcher::Dispatcher(Managed managed, asio::any_io_executor executor)
    : managed_(std::move(managed)), executor_(std::move(executor)) {}

boost::json::object Dispatcher::contract(json::SchemaDefs& defs) const {
  boost::json::object out;
  for (const auto& [name, sig] : signatures_) out.emplace(name, sig.describe(defs, sig.keys));
  return out;
}

void Dispatcher::add_handler(std::string name, Handler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

namespace {

asio::awaitable<void> run_call(Dispatcher::Handler handler, Managed managed, Invocation call) {
  std::exception_ptr failure;
  try {
    Reply reply = co_await handler(managed, call);
    call.respond(std::move(reply));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // The page still gets its one answer; the failure itself goes on to the crash guard.
  call.respond(std::unexpected(boost::json::value("Internal error")));
  std::rethrow_exception(failure);
}

}  // namespace

bool Dispatcher::dispatch(Invocation call) {
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return false;
  std::string task = "command " + call.command;
  runtime::spawn(executor_, run_call(it->second, managed_, std::move(call)), std::move(task));
  return true;
}

}  // namespace corvane::commands
