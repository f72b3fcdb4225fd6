// The event loop, its timers and the public face.
#include "test_aggregator/aggregator_impl.hpp"

namespace corvane::test_aggregator {

Aggregator::Impl::~Impl() {
  for (auto& [t, s] : sessions)
    if (s->wg_fd >= 0) close(s->wg_fd);
  for (auto& [fd, c] : control_clients) close(fd);
  for (int fd : {epfd, udp_fd, wake_fd, ctl_fd})
    if (fd >= 0) close(fd);
  if (!cfg.control_path.empty() && ctl_fd >= 0) unlink(cfg.control_path.c_str());
}

void Aggregator::Impl::watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

void Aggregator::Impl::run_due(Clock::time_point now) {
  for (auto& l : lanes) {
    while (!l.up.empty() && l.up.front().due <= now) {
      auto p = std::move(l.up.front());
      l.up.pop_front();
      on_datagram(p.addr, p.bytes, now);
    }
    while (!l.down.empty() && l.down.front().due <= now) {
      to_clients.add(std::move(l.down.front().bytes), &l.down.front().addr);
      l.down.pop_front();
    }
  }
  for (auto& [t, s] : sessions) {
    deliver(*s, s->reorder.flush_expired(now));
    if (!s->held.empty() && now - s->held_since >= 20ms) flush_held(*s, now);
  }
  if (now >= next_expiry_sweep) {
    expire_idle_sessions(now);
    // A few sweeps per idle time: a session outlives its idle time by a quarter at most.
    next_expiry_sweep = now + std::max<Clock::duration>(cfg.session_idle / 4, 1ms);
  }
  if (now >= next_stats) {
    emit_stats(now);
    next_stats = now + cfg.stats_interval;
  }
}

Clock::time_point Aggregator::Impl::next_deadline() {
  auto t = std::min(next_stats, next_expiry_sweep);
  for (auto& l : lanes) {
    if (!l.up.empty()) t = std::min(t, l.up.front().due);
    if (!l.down.empty()) t = std::min(t, l.down.front().due);
  }
  for (auto& [tk, s] : sessions) {
    if (auto e = s->reorder.buffer().next_expiry()) t = std::min(t, *e);
    if (!s->held.empty()) t = std::min(t, s->held_since + 20ms);
  }
  return t;
}

void Aggregator::Impl::flush_sends() {
  if (!to_clients.empty()) send_drops += to_clients.flush(udp_fd);
  for (auto& [t, s] : sessions)
    if (!s->to_wg_batch.empty()) s->to_wg_drops += s->to_wg_batch.flush(s->wg_fd);
}

void Aggregator::Impl::emit_stats(Clock::time_point now) {
  if (!cfg.stats_sink) return;
  auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  for (auto& [t, s] : sessions) {
    auto hex = token_hex(t);
    for (auto& [id, ch] : s->channels) {
      boost::json::object o;
      o["t_ms"] = t_ms;
      o["type"] = "channel";
      o["session"] = hex;
      o["channel"] = id;
      o["name"] = ch.name;
      o["addr"] = address_text(ch.addr);
      o["live"] = live(*s, ch, now);
      o["rx_data"] = ch.c.rx_data;
      o["rx_bytes"] = ch.c.rx_bytes;
      o["rx_copies"] = ch.c.rx_copies;
      o["rx_pings"] = ch.c.rx_pings;
      o["rx_announces"] = ch.c.rx_announces;
      o["tx_pongs"] = ch.c.tx_pongs;
      o["tx_data"] = ch.c.tx_data;
      o["tx_bytes"] = ch.c.tx_bytes;
      o["tx_copies"] = ch.c.tx_copies;
      o["fault_drops"] = ch.c.fault_drops;
      cfg.stats_sink(boost::json::serialize(o));
    }
    boost::json::object o;
    o["t_ms"] = t_ms;
    o["type"] = "session";
    o["session"] = hex;
    o["next_seq"] = s->next_seq;
    o["from_wg"] = s->from_wg;
    o["to_wg"] = s->to_wg;
    o["to_wg_drops"] = s->to_wg_drops;
    o["no_channel"] = s->no_channel;
    o["redelivered"] = s->redelivered;
    const auto r = s->reorder.stats();
    o["late"] = r.late;
    o["duplicate"] = r.duplicate;
    o["gaps"] = r.gaps;
    o["resyncs"] = r.resyncs;
    o["held"] = r.held;
    o["hold_time_max_us"] = r.hold_time_max_us;
    o["pending"] = s->reorder.buffer().pending_count();
    cfg.stats_sink(boost::json::serialize(o));
  }
  boost::json::object o;
  o["t_ms"] = t_ms;
  o["type"] = "aggregator";
  o["sessions"] = sessions.size();
  o["unannounced"] = unannounced;
  o["malformed"] = malformed;
  o["bad_length"] = bad_length;
  o["other_control"] = other_control;
  o["blackholed_announces"] = blackholed_announces;
  o["sessions_refused"] = sessions_refused;
  o["sessions_expired"] = sessions_expired;
  o["send_drops"] = send_drops;
  cfg.stats_sink(boost::json::serialize(o));
}

void Aggregator::Impl::run() {
  std::array<epoll_event, 64> events{};
  next_stats = Clock::now() + cfg.stats_interval;
  while (true) {
    auto now = Clock::now();
    auto wait = std::max(next_deadline() - now, Clock::duration::zero());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int n = epoll_pwait2(epfd, events.data(), static_cast<int>(events.size()), &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "test_aggregator: %s\n", errors::os_error_text("epoll", errno).c_str());
      return;
    }
    now = Clock::now();
    for (int i = 0; i < std::max(n, 0); ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd) return;
      if (fd == udp_fd) {
        receive_clients(now);
      } else if (fd == ctl_fd) {
        accept_control();
      } else if (control_clients.contains(fd)) {
        read_control(fd);
      } else if (auto it = by_wg_fd.find(fd); it != by_wg_fd.end()) {
        receive_wireguard(*it->second, now);
      }
    }
    run_due(Clock::now());
    flush_sends();
  }
}


std::expected<std::unique_ptr<Aggregator>, std::string> Aggregator::create(AggregatorConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  for (const auto& r : impl->cfg.delays) impl->set_delay(r);
  auto fail = [](std::string_view what) { return std::unexpected(errors::os_error_text(what, errno)); };
  impl->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (impl->epfd < 0) return fail("epoll");
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail("eventfd");
  impl->udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->udp_fd < 0) return fail("socket");
  enlarge_buffers(impl->udp_fd);
  const auto& l = impl->cfg.listen;
  if (bind(impl->udp_fd, reinterpret_cast<const sockaddr*>(&l), sizeof l) != 0)
    return fail("bind " + address_text(l));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(impl->udp_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl->bound_port = ntohs(bound.sin_port);
  if (!impl->cfg.control_path.empty()) {
    const auto& path = impl->cfg.control_path;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) return std::unexpected("control socket path too long: " + path);
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    // Replace a stale socket left by an earlier run, but never any other kind of file.
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected("control path exists and is not a socket: " + path);
      unlink(path.c_str());
    }
    impl->ctl_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->ctl_fd < 0) return fail("control socket");
    // Faults are for whoever started the aggregator only.
    fchmod(impl->ctl_fd, 0600);
    auto old = umask(0177);
    int rc = bind(impl->ctl_fd, reinterpret_cast<const sockaddr*>(&un), sizeof un);
    umask(old);
    if (rc != 0) {
      int err = errno;
      close(impl->ctl_fd);
      impl->ctl_fd = -1;
      errno = err;
      return fail("bind " + path);
    }
    if (listen(impl->ctl_fd, 8) != 0) return fail("listen " + path);
  }
  impl->watch(impl->wake_fd);
  impl->watch(impl->udp_fd);
  if (impl->ctl_fd >= 0) impl->watch(impl->ctl_fd);
  return std::unique_ptr<Aggregator>(new Aggregator(std::move(impl)));
}

Aggregator::Aggregator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aggregator::~Aggregator() = default;
std::uint16_t Aggregator::port() const { return impl_->bound_port; }
void Aggregator::run() { impl_->run(); }
void Aggregator::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(impl_->wake_fd, &one, sizeof one);
}

std::expected<std::string, std::string> send_control(const std::string& path, std::string_view command) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) return std::unexpected("control socket path too long");
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errors::os_error_text("socket", errno));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0) {
    auto e = errors::os_error_text("connect " + path, errno);
    close(fd);
    return std::unexpected(e);
  }
  std::string line(command);
  line += '\n';
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return std::unexpected("could not send the command");
  }
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    auto n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto nl = reply.find('\n');
  if (nl == std::string::npos) return std::unexpected("no reply from the aggregator");
  return reply.substr(0, nl);
}

}  // namespace corvane::test_aggregator
