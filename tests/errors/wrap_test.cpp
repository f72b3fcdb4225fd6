// Error::wrap, the one way a layer adds what it was doing to a failure from below: the failure
// stays whole beneath the new message, with the code, the errno and the refusal that callers
// branch on, and the texts the page shows read as they did when each layer flattened its cause
// into its own message.
#include "app_error/app_error.hpp"
#include "errors/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace {

using corvane::Error;
using corvane::errors::AppError;
using Code = Error::Code;

// The chain beneath `e` as (message, code, errno) rows, outermost first.
struct Link {
  std::string message;
  Code code;
  int os_errno;
  bool operator==(const Link&) const = default;
};
std::vector<Link> chain(const Error& e) {
  std::vector<Link> out;
  for (const Error* c = &e; c != nullptr; c = c->cause()) out.push_back({c->message(), c->code(), c->os_errno()});
  return out;
}

TEST(ErrorWrap, KeepsTheWholeChainBeneathWithTheOutermostCodeErrnoAndRefusal) {
  const Error read = Error::from_errno(EACCES, "open rootCA.pem");
  const Error twice = read.wrap("Failed to read CA certificate PEM").wrap("Failed to initialize certificate manager");
  EXPECT_EQ(chain(twice), (std::vector<Link>{
                              {"Failed to initialize certificate manager", Code::io, EACCES},
                              {"Failed to read CA certificate PEM", Code::io, EACCES},
                              {"open rootCA.pem: Permission denied (os error 13)", Code::io, EACCES},
                          }));
  // Wrapping a named error copies it: the original reads as before.
  EXPECT_EQ(read.cause(), nullptr);
  EXPECT_EQ(read.message(), "open rootCA.pem: Permission denied (os error 13)");

  const Error refused = Error(Code::auth, "uid 1001 is not served").mark_refused();
  const Error wrapped = refused.wrap("connection turned away");
  EXPECT_TRUE(wrapped.refused());
  EXPECT_EQ(wrapped.code(), Code::auth);
  EXPECT_FALSE(Error(Code::auth, "x").wrap("y").refused());
}

TEST(ErrorWrap, AGivenCodeIsTheOutermostAndTheCauseKeepsItsOwn) {
  struct Case {
    const char* name;
    Error inner;
    std::optional<Code> given;
    Code outer;
  };
  const Case cases[] = {
      {"no code given", Error(Code::invalid_input, "bad PEM"), std::nullopt, Code::invalid_input},
      {"the same code", Error(Code::invalid_input, "bad PEM"), Code::invalid_input, Code::invalid_input},
      {"another code", Error::from_errno(EADDRINUSE, "bind", Code::io), Code::network, Code::network},
      {"from other", Error(Code::other, "exit 1"), Code::keychain, Code::keychain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.given ? c.inner.wrap("step", *c.given) : c.inner.wrap("step");
    EXPECT_EQ(e.code(), c.outer);
    EXPECT_EQ(e.os_errno(), c.inner.os_errno());
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->code(), c.inner.code());
    EXPECT_EQ(e.cause()->os_errno(), c.inner.os_errno());
  }
}

// The page shows either the outermost message alone (the ad blocker's "Failed to start adblock:
// {}") or, through AppError, the whole description: both are the texts of the flat errors the
// wraps replaced, "{context}: {the cause's description}".
TEST(ErrorWrap, PageTextsAreTheFlatTextsTheyReplaced) {
  const Error dir = Error::from_errno(EACCES, "/home/u/.local/share/corvane");
  const Error nested = Error(Code::io, "exit status 1").wrap("nft");

  const Error started = nested.wrap("Failed to enable system proxy");
  EXPECT_EQ(started.message(), "Failed to enable system proxy");
  EXPECT_EQ(started.describe(), "Failed to enable system proxy: " + nested.describe());

  struct Case {
    Error wrapped;
    std::string flat_detail;  // the detail the flat error carried
    std::string page;
  };
  const Case cases[] = {
      {dir.wrap("Couldn't access platform secure storage", Code::keychain),
       "Couldn't access platform secure storage: " + dir.message(),
       "Keychain error: Couldn't access platform secure storage: /home/u/.local/share/corvane: Permission denied "
       "(os error 13)"},
      {dir.wrap("Cannot create data directory", Code::other), "Cannot create data directory: " + dir.describe(),
       "Cannot create data directory: /home/u/.local/share/corvane: Permission denied (os error 13)"},
      {nested.wrap("Failed to set VPN routes", Code::tunnel), "Failed to set VPN routes: " + nested.describe(),
       "Tunnel error: Failed to set VPN routes: nft: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(c.wrapped.describe(), c.flat_detail);
    EXPECT_EQ(AppError::from(c.wrapped).message(), c.page);
  }
}

}  // namespace
