#pragma once
// The page's commands over real parts: the stand-in backend on loopback, the backend client,
// a keychain over a store of the test's own, the dispatcher on a two-thread runtime, and a
// handle that records every event.
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/register.hpp"
#include "json/strict.hpp"
#include "keychain/keychain.hpp"
#include "runtime/runtime.hpp"
#include "standin_backend/backend.hpp"
#include "state/shared.hpp"
#include "supabase/client.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

struct Event {
  std::string name;
  std::string payload;  // serialised JSON
};

// Stores events and opened URLs under one mutex. emit notifies after releasing it, so woken
// waiters need not block on it again.
class RecordingHandle final : public commands::AppHandle {
 public:
  void emit(std::string_view event, boost::json::value payload) override {
    {
      std::lock_guard lock(m_);
      events_.push_back({std::string(event), boost::json::serialize(payload)});
    }
    emitted_.notify_all();
  }
  // Waits until `event` was emitted with `payload` at least `n` times; false at the deadline.
  bool wait_for(std::string_view event, std::string_view payload, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // The count starts from the first stored event each time, so emissions made before this call
    // count toward n unless clear ran.
    return emitted_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& e : events_) k += e.name == event && e.payload == payload;
      return k >= n;
    });
  }
  // The URL is recorded even when the open is made to fail; fail_open with an empty reason makes
  // opens succeed again.
  Result<void> open_url(std::string_view url) override {
    std::lock_guard lock(m_);
    urls_.emplace_back(url);
    if (!open_error_.empty()) return std::unexpected(Error(Error::Code::other, open_error_));
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // Payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(m_);
    return urls_;
  }
  void fail_open(std::string why) {
    std::lock_guard lock(m_);
    open_error_ = std::move(why);
  }
  // Only events are cleared; opened URLs and a set open failure stay.
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  // mutable so the const readers can lock.
  mutable std::mutex m_;
  std::condition_variable emitted_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::string open_error_;
};

inline constexpr const char* kEmail = "demo@corvane.test";
inline constexpr const char* kPassword = "demo-password";

class CommandFixture : public ::testing::Test {
 public:
  explicit CommandFixture(standin::StandinConfig cfg = {}, std::size_t threads = 2)
      : backend(std::move(cfg)), rt(runtime::Runtime::Options{threads}) {}

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ASSERT_TRUE(backend.start());
    ::setenv("CORVANE_UPDATE_URL", backend.base_url().c_str(), 1);
    ::setenv("CORVANE_GEO_PRIMARY_URL", backend.base_url().c_str(), 1);
    ::setenv("CORVANE_GEO_FALLBACK_URL", (backend.base_url() + "/fallback").c_str(), 1);
    supabase::SupabaseClient::Options o;
    o.request_timeout = std::chrono::seconds(5);
    o.connect_timeout = std::chrono::seconds(2);
    managed.supabase =
        std::make_shared<supabase::SupabaseClient>(backend.base_url(), backend.config().anon_key, o);
    managed.app_state = state::new_shared_state();
    managed.pkce_state = state::new_shared_pkce_state();
    managed.app_handle = handle;
    managed.keychain = std::make_shared<keychain::Keychain>(store);
    extend(managed);
    dispatcher = std::make_unique<commands::Dispatcher>(managed, rt.executor());
    commands::register_app_commands(*dispatcher);
  }
  // Shuts the runtime down before stopping the backend; a subclass can override this to reverse
  // the order.
  void TearDown() override {
    rt.shutdown();
    backend.stop();
  }
  // For fixtures that add managed objects (the tunnel manager).
  virtual void extend(commands::Managed&) {}

  // Starts a call; the future holds its reply.
  std::future<commands::Reply> start(const std::string& name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto fut = promise->get_future();
    auto parsed = json::parse_strict(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    const bool known =
        dispatcher->dispatch({name, *parsed, [promise](commands::Reply r) { promise->set_value(std::move(r)); }});
    EXPECT_TRUE(known) << name;
    return fut;
  }
  static commands::Reply wait(std::future<commands::Reply>& f) {
    // After 30 s the test records a failure and gets an error reply, rather than blocking forever
    // on a command that never answers.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within 30 s";
      return std::unexpected(boost::json::value("no reply"));
    }
    return f.get();
  }
  commands::Reply call(const std::string& name, std::string_view args = "{}") {
    auto f = start(name, args);
    return wait(f);
  }
  // The reply serialised; an error reply as "ERR:" followed by its text.
  std::string text(const std::string& name, std::string_view args = "{}") { return show(call(name, args)); }
  static std::string show(const commands::Reply& r) {
    if (r) return boost::json::serialize(*r);
    // An error whose value is not a JSON string is shown as ERR:? .
    return "ERR:" + std::string(r.error().is_string() ? std::string_view(r.error().get_string()) : "?");
  }

  std::optional<keychain::AuthTokens> stored_tokens() { return *managed.keychain->load_auth_tokens(); }
  // Signs in directly at the stand-in and puts the pair in the keychain, as a past run would.
  standin::StandinBackend::Tokens store_session() {
    auto t = *backend.issue_tokens(kEmail);
    EXPECT_TRUE(managed.keychain->store_auth_token(t.access_token, t.refresh_token));
    return t;
  }
  std::size_t requests_to(std::string_view path) { return backend.server().requests_to(path).size(); }

  // tmp is declared first, so it is built before dir reads its path and destroyed after every
  // later member that may use the directory.
  corvane::testing::TempDir tmp{"corvane-cmd-test"};
  const std::filesystem::path dir = tmp.path();
  standin::StandinBackend backend;
  std::shared_ptr<keychain::MemorySecretStore> store = std::make_shared<keychain::MemorySecretStore>();
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
  commands::Managed managed;
  runtime::Runtime rt;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace corvane::testing
