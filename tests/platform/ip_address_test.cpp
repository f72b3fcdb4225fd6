#include "platform/ip_address.hpp"

#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;

TEST(Unmapped, TurnsOnlyV4MappedAddressesIntoIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},         // IPv4 stays
      {"::ffff:192.0.2.7", "192.0.2.7"},  // v4-mapped becomes its IPv4
      {"::ffff:0:0", "0.0.0.0"},          // the mapped range's first address
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"2001:db8::1", "2001:db8::1"},  // plain IPv6 stays
      {"::1", "::1"},
      {"::192.0.2.7", "::c000:207"},  // v4-compatible is not v4-mapped
      {"::", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto out = corvane::platform::unmapped(ip::make_address(c.in));
    EXPECT_EQ(out, ip::make_address(c.out));
    EXPECT_EQ(out.is_v4(), ip::make_address(c.out).is_v4());
  }
}

}  // namespace
