#pragma once
// The in-tunnel DNS filter: the packet loop shows it every packet read from the TUN device, and
// for a DNS query of a blocked name it returns the answer to write back to the device instead of
// sending the query into the tunnel.
//
// The device-to-network path is a plain thread that must never wait, so nothing here blocks
// it: each domain set is immutable and writers replace it whole (see SharedDomainSet: a reader
// never waits for a writer), `enabled` is an atomic flag and the counters are relaxed atomics. Every member is shared, so
// a holder elsewhere can switch the filter, swap a set or read a counter while the loop runs.
//
// Lookup order: a name found (itself or a parent) in `exempt_domains` or `allowed_domains` is
// never blocked; otherwise it is blocked when it or a parent is in `blocked_domains`.
//
// Lists: one name a line, '#' starts a comment, blank lines are skipped. Names are normalised
// (ASCII lower-case, one trailing dot dropped) so "Ads.Example.com." matches ads.example.com;
// an entry that cannot match a query name is refused with its line number.
//
// A refused list or name is invalid_input: the message says where ("line 3", or the quoted
// name) and its cause why ("empty label").
#include "dns_filter/packet.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors/error.hpp"

namespace corvane::dns_filter {

class DomainSet;
// A whole list (see above); the first bad entry refuses the list.
Result<DomainSet> parse_domain_list(std::string_view text);
// Names given one by one; the first bad one refuses them all.
Result<DomainSet> domain_set_of(std::span<const std::string_view> names);

// The normal form of one list entry, or why it can never match a query name: empty, an empty
// label, a label over 63 bytes, a name over 253 bytes, a blank or control character, not UTF-8.
Result<std::string> normalize_domain(std::string_view entry);

// An immutable set of normalised domain names.
class DomainSet {
 public:
  DomainSet() = default;

  bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;

  friend Result<DomainSet> parse_domain_list(std::string_view text);
  friend Result<DomainSet> domain_set_of(std::span<const std::string_view> names);
};

// Whether `name` or one of its parents (each suffix after a dot) is in `set`: a.b.example.com is
// looked up as a.b.example.com, b.example.com, example.com, com, in that order.
bool domain_or_parent_in_set(std::string_view name, const DomainSet& set);

// A domain set that can be replaced while others read it. Readers never wait: a reader
// announces itself, takes the current set and keeps it for one lookup. A writer puts the new
// set in place at once, then waits until no reader is still inside a lookup before it frees the
// old set, so the cost of building and freeing sets stays with the writer.
class SharedDomainSet {
 public:
  explicit SharedDomainSet(DomainSet initial = {}) : current_(new DomainSet(std::move(initial))) {}
  ~SharedDomainSet() { delete current_.load(); }
  SharedDomainSet(const SharedDomainSet&) = delete;
  SharedDomainSet& operator=(const SharedDomainSet&) = delete;

  // The set current when the view was taken, valid while the view lives: keep it for one lookup.
  class View {
   public:
    explicit View(const SharedDomainSet& owner) : readers_(owner.readers_) {
      readers_.fetch_add(1, std::memory_order_seq_cst);
      set_ = owner.current_.load(std::memory_order_seq_cst);
    }
    ~View() { readers_.fetch_sub(1, std::memory_order_release); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    const DomainSet& operator*() const { return *set_; }
    const DomainSet* operator->() const { return set_; }

   private:
    std::atomic<std::uint32_t>& readers_;
    const DomainSet* set_;
  };
  View read() const { return View(*this); }

  // The next lookup sees `next`; returns once no lookup can still see the old set.
  void replace(DomainSet next);

 private:
  std::atomic<const DomainSet*> current_;
  mutable std::atomic<std::uint32_t> readers_{0};
  std::mutex writers_;
};

struct DnsFilter {
  std::shared_ptr<SharedDomainSet> blocked_domains = std::make_shared<SharedDomainSet>();
  std::shared_ptr<SharedDomainSet> allowed_domains = std::make_shared<SharedDomainSet>();
  std::shared_ptr<SharedDomainSet> exempt_domains = std::make_shared<SharedDomainSet>();
  // Off: every packet passes and nothing is counted.
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  // Queries parsed while enabled (blocked or not), and queries answered as blocked.
  std::shared_ptr<std::atomic<std::uint64_t>> query_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> blocked_count = std::make_shared<std::atomic<std::uint64_t>>(0);

  DnsFilter() = default;
  DnsFilter(DomainSet blocked, DomainSet allowed = {}, DomainSet exempt = {});

  // One plaintext packet as read from the TUN device: nothing (let it through), or the complete
  // IPv4 packet to write back to the device in its place. Only standard queries (opcode QUERY)
  // of class IN are answered; others pass uncounted. Logs "DNS query blocked" at debug level.
  std::optional<std::vector<std::uint8_t>> process_packet(std::span<const std::uint8_t> packet) const;

  // Whether `domain` (any case) is blocked: false while disabled.
  bool should_block(std::string_view domain) const;

 private:
  bool blocked_lowercase(std::string_view domain) const;
};

}  // namespace corvane::dns_filter
