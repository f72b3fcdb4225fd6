#pragma once
// The one error of every library below the commands, in the manner of a status: a code from a
// small enum that callers branch on, a message for people, the step that failed before it (the
// cause chain, outermost first) and the operating system's error number where one was behind it.
//
// The page never sees an Error directly: the command dispatcher turns it into the page's error,
// whose texts are fixed. So the code says which of those texts applies (`auth`, `network`,
// `tunnel`, `keychain`, `config`, `unauthorized`, `already_connected`, `not_connected`) or that
// the message stands alone (`other` and the general codes), and the message is the detail.
//
// Copying is cheap: the cause chain is shared and immutable.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace corvane {

class Error {
 public:
  enum class Code : std::uint8_t {
    other,              // nothing more specific to say; the message is the whole story
    invalid_input,      // the caller's or a peer's input is malformed or out of range
    not_found,          // a file, key, record or device that must exist does not
    io,                 // a file or device operation failed (os_errno says why)
    network,            // a peer is out of reach, timed out or broke the exchange
    protocol,           // a peer answered outside its protocol
    auth,               // credentials were turned down
    unauthorized,       // the session expired; refresh once and retry once
    tunnel,             // the tunnel could not be set up or kept
    keychain,           // the secret store failed
    config,             // a setting or stored configuration is not usable
    already_connected,  // connect while connected
    not_connected,      // a command that needs the tunnel, without it
    cancelled,          // stopped on request (shutdown, a newer command)
    unsupported,        // this machine or platform cannot do it
  };

  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  // An error with the system's description of `err`: "{what}: Permission denied (os error 13)".
  static Error from_errno(int err, std::string_view what, Code code = Code::io);
  // The same for a std::error_code (system or generic category keeps its number).
  static Error from_error_code(const std::error_code& ec, std::string_view what, Code code = Code::io);

  Code code() const { return code_; }
  bool is(Code code) const { return code_ == code; }
  const std::string& message() const { return message_; }
  // The errno behind the failure, 0 when there was none.
  int os_errno() const { return os_errno_; }
  // The error this one was reported for, or null.
  const Error* cause() const { return cause_.get(); }

  // This error reported as the failure of the step `context`; the one way to add context to an
  // error. The context becomes the message and this error, whole, its cause, so describe() reads
  // "{context}: {message}: {causes}". The code, the errno and refused() stay this error's, so a
  // caller can branch on the outermost error alone; a layer that decides which kind of failure
  // it reports gives its own code, and the code beneath stays in the chain.
  Error wrap(std::string context) const& { return Error(*this).wrap(std::move(context)); }
  Error wrap(std::string context) && {
    const Code code = code_;
    return std::move(*this).wrap(std::move(context), code);
  }
  Error wrap(std::string context, Code code) const& { return Error(*this).wrap(std::move(context), code); }
  Error wrap(std::string context, Code code) &&;

  Error with_errno(int err) && {
    os_errno_ = err;
    return std::move(*this);
  }

  // Set when a peer itself turned the request down (a 4xx other than a time-out or rate limit),
  // as opposed to being out of reach or failing on its side. Never part of the message.
  bool refused() const { return refused_; }
  Error mark_refused() && {
    refused_ = true;
    return std::move(*this);
  }

  // The message followed by each cause's: "enable ad blocker: load lists: easylist.txt: No such
  // file or directory (os error 2)".
  std::string describe() const;

 private:
  Code code_;
  std::string message_;
  int os_errno_ = 0;
  bool refused_ = false;
  std::shared_ptr<const Error> cause_;
};

std::string_view code_name(Error::Code code);

// describe(), for streams such as a test's failure message.
std::ostream& operator<<(std::ostream& out, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace corvane

// fmt::format("{}", error) gives describe(): the message and its causes.
template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.describe(), ctx);
  }
};
