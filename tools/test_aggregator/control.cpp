// The Unix control socket: status, faults and delays set by tests.
#include "test_aggregator/aggregator_impl.hpp"

namespace corvane::test_aggregator {

// Deregisters each session's WireGuard socket from epoll before closing it, then empties the
// session map and all three indexes together, so that no index is left pointing at a destroyed
// Session. Control clients and delay lanes are kept.
void Aggregator::Impl::forget_sessions() {
  for (auto& [t, s] : sessions) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, s->wg_fd, nullptr);
    close(s->wg_fd);
  }
  sessions.clear();
  by_wg_fd.clear();
  by_addr.clear();
  sessions_of_source.clear();
}

// The clock is read once, so every channel's liveness in the report is judged at the same instant.
// The reply carries the policy and, per session, its token in hex, its next downstream sequence
// and its channels.
std::string Aggregator::Impl::status_json() {
  boost::json::object o;
  o["policy"] = policy_text(cfg.policy);
  boost::json::array ss;
  auto now = Clock::now();
  for (auto& [t, s] : sessions) {
    boost::json::object so;
    so["session"] = token_hex(t);
    so["next_seq"] = s->next_seq;
    boost::json::array chs;
    for (auto& [id, ch] : s->channels) {
      boost::json::object c;
      c["channel"] = id;
      c["name"] = ch.name;
      c["addr"] = address_text(ch.addr);
      c["live"] = live(*s, ch, now);
      chs.push_back(std::move(c));
    }
    so["channels"] = std::move(chs);
    ss.push_back(std::move(so));
  }
  o["sessions"] = std::move(ss);
  return boost::json::serialize(o);
}

// Dispatches on the first word and on the word count. A known keyword with the wrong number of
// words falls through to "ERR unknown command". Replies start with OK or ERR, and `ctl` mode exits
// 0 only on OK.
std::string Aggregator::Impl::command(std::string_view line) {
  auto w = words(line);
  if (w.empty()) return "ERR empty command";
  auto on_off = [](std::string_view v) -> std::optional<bool> {
    if (v == "on") return true;
    if (v == "off") return false;
    return std::nullopt;
  };
  const auto& c = w[0];
  // A count of 0 turns the fault off, because on_wireguard tests the period for zero before taking
  // the modulo. Each session's counter for that fault restarts, so "drop 3" hits the 3rd, 6th and
  // so on datagram after the command.
  if ((c == "drop" || c == "duplicate" || c == "swap") && w.size() == 2) {
    auto n = number<std::uint32_t>(w[1]);
    if (!n) return "ERR expected a count (0 turns it off)";
    if (c == "drop") faults.drop_every = *n;
    if (c == "duplicate") faults.duplicate_every = *n;
    if (c == "swap") faults.swap_every = *n;
    for (auto& [t, s] : sessions) (c == "drop" ? s->drop_count : c == "duplicate" ? s->duplicate_count : s->swap_count) = 0;
    return "OK";
  }
  // Erasing before pushing keeps each id at most once: repeating "on" adds no second copy, and
  // "off" removes it.
  if (c == "blackhole" && w.size() == 3) {
    auto id = number<std::uint16_t>(w[1]);
    auto on = on_off(w[2]);
    if (!id || !on) return "ERR usage: blackhole ID on|off";
    std::erase(faults.blackholed, *id);
    if (*on) faults.blackholed.push_back(*id);
    return "OK";
  }
  // Without an ID this sets the global switch and clears every per-channel exception. "pongs on
  // ID" only removes ID from no_pongs and leaves faults.pongs as it is.
  if (c == "pongs" && (w.size() == 2 || w.size() == 3)) {
    auto on = on_off(w[1]);
    if (!on) return "ERR usage: pongs on|off [ID]";
    if (w.size() == 2) {
      faults.pongs = *on;
      faults.no_pongs.clear();
      return "OK";
    }
    auto id = number<std::uint16_t>(w[2]);
    if (!id) return "ERR usage: pongs on|off [ID]";
    std::erase(faults.no_pongs, *id);
    if (!*on) faults.no_pongs.push_back(*id);
    return "OK";
  }
  if (c == "seq" && w.size() >= 2) {
    if (w[1] == "jump" && w.size() == 3) {
      auto n = number<std::uint32_t>(w[2]);
      if (!n) return "ERR usage: seq jump N";
      // Every session moves by the same amount, so their downstream numbering jumps at once.
      for (auto& [t, s] : sessions) s->next_seq += *n;
      return "OK";
    }
    if (w[1] == "reset" && w.size() <= 3) {
      // With no VALUE, sessions go back to the configured --seq-start.
      auto v = w.size() == 3 ? number<std::uint32_t>(w[2]) : std::optional<std::uint32_t>(cfg.seq_start);
      if (!v) return "ERR usage: seq reset [VALUE]";
      for (auto& [t, s] : sessions) s->next_seq = *v;
      return "OK";
    }
    return "ERR usage: seq jump N | seq reset [VALUE]";
  }
  if (c == "forget" && w.size() == 1) {
    forget_sessions();
    return "OK";
  }
  if (c == "delay" && w.size() == 3) {
    // Rebuilds the "CIDR=MS" form so the same parser as the --delay flag applies. set_delay then
    // updates an existing lane with the same net and prefix instead of adding a second one.
    std::string rule = std::string(w[1]) + "=" + std::string(w[2]);
    auto r = parse_delay_rule(rule);
    if (!r) return "ERR usage: delay CIDR MS";
    set_delay(*r);
    return "OK";
  }
  if (c == "policy" && w.size() == 2) {
    auto p = parse_policy(w[1]);
    if (!p) return "ERR unknown policy (rr, weighted:W,..., all, one:ID)";
    cfg.policy = *p;
    // Each session gets a fresh Distributor, so round-robin cursors and weighted credits start
    // over under the new policy.
    for (auto& [t, s] : sessions) s->distributor = Distributor(*p);
    return "OK";
  }
  if (c == "status" && w.size() == 1) return "OK " + status_json();
  return "ERR unknown command";
}

void Aggregator::Impl::accept_control() {
  while (true) {
    // Accepts until accept4 fails, draining every pending connection in one wakeup. Each client
    // starts with an empty input buffer.
    int fd = accept4(ctl_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    control_clients[fd] = {};
    watch(fd);
  }
}

// Reads until the socket would block. EOF, or any error other than EAGAIN or EINTR, marks the
// client closed. Complete lines are still answered before the client is dropped, and a partial
// last line waits in client.in for the next read.
void Aggregator::Impl::read_control(int fd) {
  auto& client = control_clients[fd];
  char buf[4096];
  bool closed = false;
  while (true) {
    auto n = read(fd, buf, sizeof buf);
    if (n > 0) {
      client.in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
    // EINTR is not EAGAIN, so the line above flags it as closed only when it is neither; here the
    // read is simply retried.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::size_t at;
  while ((at = client.in.find('\n')) != std::string::npos) {
    // The command excludes the newline; the reply gets one appended.
    auto reply = command(std::string_view(client.in).substr(0, at)) + "\n";
    client.in.erase(0, at + 1);
    // Replies are short; a client that does not read them is dropped.
    if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) closed = true;
  }
  // A buffer above 64 KiB with no newline in it also drops the client, which bounds the memory one
  // client can hold.
  if (closed || client.in.size() > 65536) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    control_clients.erase(fd);
  }
}

}  // namespace corvane::test_aggregator
