/*
 * Tests the filter end to end. Domain lists are parsed into DomainSets. Lookups block a listed
 * name and its subdomains, and allow or exempt sets take precedence. process_packet is run on raw
 * IPv4/UDP queries made by the testing builders. A table of packets fixes, for each case, whether
 * the query is counted and whether a blocked answer comes back. The enabled flag, blocked set and
 * counters are handles the filter exposes, so tests flip, copy or replace them from outside,
 * including from a second thread while packets are being processed.
 */
#include "dns_filter/mod.hpp"

#include "dns_filter/dns_builders.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::dns_filter {
namespace {

using testing::Bytes;

// A bad name records a non-fatal failure with its description and returns an empty set, which
// blocks nothing, so the calling test still runs to its own checks.
DomainSet set_of(std::initializer_list<std::string_view> names) {
  const std::vector<std::string_view> v(names);
  auto s = domain_set_of(v);
  EXPECT_TRUE(s) << s.error().describe();
  return s ? std::move(*s) : DomainSet{};
}

// A match needs the name itself or a suffix starting on a label boundary: "notexample.com" shares
// the text but not a label, and "example.com.evil" has example.com only as a prefix.
TEST(DomainLookup, NameOrParent) {
  const auto set = set_of({"example.com"});
  const struct {
    std::string_view name;
    bool found;
  } cases[] = {
      {"example.com", true}, {"ads.example.com", true}, {"a.b.example.com", true},
      {"notexample.com", false}, {"com", false}, {"example.com.evil", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_or_parent_in_set(c.name, set), c.found) << c.name;
  EXPECT_FALSE(domain_or_parent_in_set("example.com", DomainSet{}));
  // A one-label entry covers every name whose last label it is.
  EXPECT_TRUE(domain_or_parent_in_set("anything.at.all", set_of({"all"})));
}

// Both setups hold ads.example.com apart from the blocked example.com, once as the second
// constructor argument and once as the third. Each table row must come out the same either way,
// and case differences must not change the result.
TEST(DnsFilterLookup, ExemptAndAllowBeforeBlock) {
  const struct {
    const char* setup;
    DnsFilter filter;
  } filters[] = {
      {"allowed", DnsFilter(set_of({"example.com"}), set_of({"ads.example.com"}))},
      {"exempt", DnsFilter(set_of({"example.com"}), {}, set_of({"ads.example.com"}))},
  };
  const struct {
    std::string_view name;
    bool blocked;
  } cases[] = {
      {"ads.example.com", false}, {"x.ads.example.com", false}, {"other.example.com", true},
      {"ADS.Example.COM", false}, {"Other.EXAMPLE.com", true}, {"example.com", true},
  };
  for (const auto& f : filters)
    for (const auto& c : cases) EXPECT_EQ(f.filter.should_block(c.name), c.blocked) << f.setup << ": " << c.name;

  // With no allow or exempt set, mixed case still matches after folding, and the label-boundary
  // rule still holds.
  DnsFilter plain(set_of({"example.com"}));
  EXPECT_TRUE(plain.should_block("ADS.Example.COM"));
  EXPECT_FALSE(plain.should_block("notexample.com"));
  // enabled is reached through a pointer, and storing false makes should_block report false for a
  // name that is otherwise blocked.
  plain.enabled->store(false);
  EXPECT_FALSE(plain.should_block("ads.example.com"));
}

TEST(DnsFilterLookup, CaseFoldingIsAsciiOnly) {
  // With Unicode rules U+212A KELVIN SIGN folds to "k", and a distinct name would be blocked.
  DnsFilter f(set_of({"kids.com"}));
  EXPECT_TRUE(f.should_block("KIDS.com"));
  EXPECT_FALSE(f.should_block("\xE2\x84\xAA" "ids.com"));
  testing::Query q;
  q.labels = {"\xE2\x84\xAA" "ids", "com"};
  // The query is counted but gets no answer: the name is valid UTF-8 and parses, yet it does not
  // match the ASCII entry.
  EXPECT_FALSE(f.process_packet(testing::query_packet(q)));
  EXPECT_EQ(f.query_count->load(), 1u);
}

TEST(DomainList, EntriesAreNormalised) {
  // The list tests several rules at once. A leading byte-order mark, comment lines, blank and
  // whitespace-only lines, surrounding blanks, inline comments, CRLF endings and one trailing dot
  // are all dropped. Letters are lowercased, and non-ASCII bytes are kept as they are, which
  // leaves three entries.
  const auto list = parse_domain_list(
      "\xEF\xBB\xBF# block list\n"
      "Ads.Example.com.\n"
      "\n"
      "  tracker.NET  # inline comment\r\n"
      "\t\n"
      "caf\xC3\xA9.org");
  ASSERT_TRUE(list) << list.error().describe();
  EXPECT_EQ(list->size(), 3u);
  for (auto name : {"ads.example.com", "tracker.net", "caf\xC3\xA9.org"}) EXPECT_TRUE(list->contains(name)) << name;

  DnsFilter f(*list);
  EXPECT_TRUE(f.should_block("x.ads.example.com"));
  // The default query asks for ads.example.com, which the list blocks directly.
  EXPECT_TRUE(f.process_packet(testing::query_packet()));
}

TEST(DomainList, BadEntriesAreRefusedWithTheirLine) {
  const std::string long_label(64, 'a');
  std::string long_name;
  // Four 63-byte labels, each with a dot, make 256 bytes. After the trailing dot is dropped that
  // is 255, which is over 253.
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'b') + ".";
  const struct {
    const char* name;
    std::string text;
    std::size_t line;
    const char* why;
  } cases[] = {
      {"only a dot", "good.com\n.\n", 2, "empty name"},
      {"leading dot", "good.com\n# c\n.example.com\n", 3, "empty label"},
      {"empty label", "a..b\n", 1, "empty label"},
      {"two trailing dots", "good.com\nexample.com..\n", 2, "empty label"},
      {"blank inside", "good.com\nexample com\n", 2, "blank or control character in the name"},
      {"control character", "exa\x01mple.com\n", 1, "blank or control character in the name"},
      {"label over 63", "x\n" + long_label + ".com\n", 2, "label longer than 63 bytes"},
      {"name over 253", "x\ny\n" + long_name + "\n", 3, "name longer than 253 bytes"},
      {"not UTF-8", "\xff.com\n", 1, "not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = parse_domain_list(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), Error::Code::invalid_input) << c.name;
    EXPECT_EQ(r.error().describe(), "line " + std::to_string(c.line) + ": " + c.why) << c.name;
  }
  EXPECT_TRUE(parse_domain_list(std::string(63, 'c') + ".com\n")) << "a 63-byte label is fine";
  // domain_set_of has no lines, so the error names the offending entry in quotes instead.
  const std::vector<std::string_view> names{"fine.com", ""};
  const auto one_by_one = domain_set_of(names);
  ASSERT_FALSE(one_by_one);
  EXPECT_EQ(one_by_one.error().code(), Error::Code::invalid_input);
  EXPECT_EQ(one_by_one.error().describe(), "\"\": empty name");
}

// counted means query_count becomes 1. answered means process_packet returned a packet and
// blocked_count became 1.
struct PacketCase {
  const char* name;
  Bytes packet;
  bool counted;
  bool answered;
};

testing::Query with_labels(std::vector<std::string> labels) {
  testing::Query q;
  q.labels = std::move(labels);
  return q;
}

// n is the total label count, so n must be at least 2. For n = 128 there are 126 "a" labels
// followed by example and com.
std::vector<std::string> n_labels_under_example_com(std::size_t n) {
  std::vector<std::string> labels(n - 2, "a");
  labels.push_back("example");
  labels.push_back("com");
  return labels;
}

std::vector<PacketCase> packet_cases() {
  using testing::Ip;
  using testing::Query;
  // Each lambda takes a captureless lambda as a function pointer, edits one field of a default
  // Query or Ip, and builds the packet with the other half left at its defaults.
  const auto q = [](void (*edit)(Query&)) {
    Query x;
    edit(x);
    return testing::query_packet(x);
  };
  const auto ip = [](void (*edit)(Ip&)) {
    Ip x;
    edit(x);
    return testing::query_packet(Query{}, x);
  };
  Bytes compressed = testing::query_packet();
  {
    // Replace the name with a pointer to offset 12 (itself): a query never compresses.
    Bytes payload = testing::dns_payload(Query{});
    // Only the 12-byte DNS header is kept. The two pointer bytes follow, then QTYPE 1 and QCLASS
    // 1.
    Bytes p(payload.begin(), payload.begin() + 12);
    p.insert(p.end(), {0xc0, 0x0c, 0, 1, 0, 1});
    compressed = testing::ipv4_udp(p);
  }
  // IHL 4 with a UDP header at byte 16: read there, the answer's addresses would overwrite it.
  const Bytes ihl4 = ip([](Ip& x) { x.ihl = 4; });
  // Labels a and b give a 21-byte payload and a 49-byte packet. It is cut to 39 bytes, one short
  // of 20 IPv4 + 8 UDP + 12 DNS header bytes, while its length fields still claim 49.
  Bytes short_packet = testing::query_packet(with_labels({"a", "b"}));
  short_packet.resize(39);
  Bytes ipv6 = testing::query_packet();
  // This is version 6 with an IHL of 5; every other byte stays the same.
  ipv6[0] = 0x65;
  Bytes truncated_class = testing::query_packet();
  truncated_class.resize(truncated_class.size() - 1);
  // Byte 3 is the low byte of the IPv4 total length (61) and byte 25 the low byte of the UDP
  // length (41). Neither is zero, so the decrement borrows nothing.
  truncated_class[3] -= 1;
  truncated_class[25] -= 1;  // total and UDP lengths agree with the cut

  return {
      {"blocked A query", testing::query_packet(), true, true},
      {"allowed name", testing::query_packet(with_labels({"www", "example", "org"})), true, false},
      {"EDNS record", q([](Query& x) {
         x.arcount = 1;
         x.after_question = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
       }),
       true, true},
      {"compression pointer", compressed, false, false},
      {"QR set", q([](Query& x) { x.flags = 0x8180; }), false, false},
      {"two questions", q([](Query& x) { x.qdcount = 2; }), false, false},
      {"no question", q([](Query& x) { x.qdcount = 0; }), false, false},
      {"root", testing::query_packet(with_labels({})), false, false},
      {"128 labels", testing::query_packet(with_labels(n_labels_under_example_com(128))), true, true},
      {"129 labels", testing::query_packet(with_labels(n_labels_under_example_com(129))), false, false},
      {"QCLASS cut off", truncated_class, false, false},
      {"non-UTF-8 label", testing::query_packet(with_labels({"\xff", "example", "com"})), false, false},
      {"IHL 4", ihl4, false, false},
      {"MF set", ip([](Ip& x) { x.flags_fragment = 0x2000; }), false, false},
      {"fragment offset", ip([](Ip& x) { x.flags_fragment = 0x0010; }), false, false},
      {"IPv4 total length past the bytes", ip([](Ip& x) { x.total_length_delta = 1; }), false, false},
      {"UDP length past the packet", ip([](Ip& x) { x.udp_length_delta = 1; }), false, false},
      {"UDP length cuts the question",
       ip([](Ip& x) {
         x.udp_length_delta = -2;  // QCLASS lies beyond both lengths
         x.total_length_delta = -2;
       }),
       false, false},
      {"UDP length 8", ip([](Ip& x) { x.udp_length_delta = -33; }), false, false},
      {"opcode 5 (update)", q([](Query& x) { x.flags = 5 << 11; }), false, false},
      {"opcode 4 (notify)", q([](Query& x) { x.flags = 4 << 11; }), false, false},
      {"class CH", q([](Query& x) { x.qclass = 3; }), false, false},
      {"class ANY", q([](Query& x) { x.qclass = 255; }), false, false},
      {"port 54", ip([](Ip& x) { x.dest_port = 54; }), false, false},
      {"from port 53 to another", ip([](Ip& x) {
         x.source_port = 53;
         x.dest_port = 5353;
       }),
       false, false},
      {"IPv6 version nibble", ipv6, false, false},
      {"TCP", ip([](Ip& x) { x.protocol = 6; }), false, false},
      {"under 40 bytes", short_packet, false, false},
      {"IP options", ip([](Ip& x) { x.ihl = 6; }), true, true},
  };
}

TEST(DnsFilterPackets, PassCountAnswerTable) {
  for (const auto& c : packet_cases()) {
    // A new filter for each case starts both counters at zero, so each case's counts stand on
    // their own.
    DnsFilter f(set_of({"example.com"}));
    const auto r = f.process_packet(c.packet);
    EXPECT_EQ(r.has_value(), c.answered) << c.name;
    EXPECT_EQ(f.query_count->load(), c.counted ? 1u : 0u) << c.name;
    EXPECT_EQ(f.blocked_count->load(), c.answered ? 1u : 0u) << c.name;
    if (r) {
      // Whatever the query carried: a 20-byte header back to the asker, a checksum that holds.
      ASSERT_GE(r->size(), 28u + 12u) << c.name;
      // The reply carries a 20-byte header without options even when the query had options, as in
      // the IP options case.
      EXPECT_EQ((*r)[0], 0x45) << c.name;
      // Summing a correct header together with its own checksum field gives zero.
      EXPECT_EQ(internet_checksum(std::span(*r).first(20)), 0) << c.name;
      EXPECT_EQ(Bytes(r->begin() + 16, r->begin() + 20), (Bytes{10, 0, 0, 2})) << c.name;
      // Byte 11 of the DNS header is the low byte of ARCOUNT. The EDNS case sent 1, and the answer
      // carries no additional records.
      EXPECT_EQ((*r)[20 + 8 + 11], 0) << c.name << ": ARCOUNT";
    }
  }
}

TEST(DnsFilterPackets, AnswerTypesThroughTheFilter) {
  DnsFilter f(set_of({"example.com"}));
  const struct {
    std::uint16_t qtype;
    std::size_t dns_size;  // q = 21 for ads.example.com
    std::uint8_t rcode_flags;
  } cases[] = {{1, 28 + 21, 0x80}, {28, 40 + 21, 0x80}, {15, 12 + 21, 0x83}, {16, 12 + 21, 0x83}};
  for (const auto& c : cases) {
    testing::Query q;
    q.qtype = c.qtype;
    const auto r = f.process_packet(testing::query_packet(q));
    ASSERT_TRUE(r) << c.qtype;
    EXPECT_EQ(r->size(), 28 + c.dns_size) << c.qtype;
    EXPECT_EQ((*r)[28 + 3], c.rcode_flags) << c.qtype;
  }
  // One filter serves all four queries, so each counter reaches 4.
  EXPECT_EQ(f.query_count->load(), 4u);
  EXPECT_EQ(f.blocked_count->load(), 4u);
}

TEST(DnsFilterPackets, DisabledCountsNothingAndSwitchesBack) {
  DnsFilter f(set_of({"example.com"}));
  // The copied handle sees the same counter that the filter updates.
  const auto counters = f.query_count;  // held elsewhere, as a reader of the figures would
  f.enabled->store(false);
  EXPECT_FALSE(f.process_packet(testing::query_packet()));
  EXPECT_FALSE(f.process_packet(testing::query_packet(with_labels({"www", "example", "org"}))));
  EXPECT_EQ(counters->load(), 0u);
  f.enabled->store(true);
  EXPECT_TRUE(f.process_packet(testing::query_packet()));
  EXPECT_FALSE(f.process_packet(testing::query_packet(with_labels({"www", "example", "org"}))));
  // While disabled, neither query was counted. After re-enabling, both were counted and only the
  // ads query was blocked.
  EXPECT_EQ(counters->load(), 2u);
  EXPECT_EQ(f.blocked_count->load(), 1u);
}

TEST(DnsFilterPackets, SetsReplacedWhileQueriesRun) {
  DnsFilter f;
  const auto blocked = f.blocked_domains;
  std::atomic<bool> stop{false};
  // The writer alternates the blocked set between one that blocks the query and an empty one, for
  // as long as the loop runs.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) blocked->replace(i % 2 ? set_of({"example.com"}) : DomainSet{});
  });
  const auto packet = testing::query_packet();
  constexpr int N = 20000;
  int answered = 0;
  for (int i = 0; i < N; ++i)
    if (f.process_packet(packet)) ++answered;
  stop = true;
  writer.join();
  // Every packet is counted whichever set it saw. The blocked count equals the answers returned,
  // so no packet was counted as blocked without an answer, or the other way round.
  EXPECT_EQ(f.query_count->load(), std::uint64_t{N});
  EXPECT_EQ(f.blocked_count->load(), static_cast<std::uint64_t>(answered));
  blocked->replace(set_of({"example.com"}));
  // After join no writer is left, so this replacement alone decides the result.
  EXPECT_TRUE(f.process_packet(packet)) << "the next packet sees the new set";
}

}  // namespace
}  // namespace corvane::dns_filter
