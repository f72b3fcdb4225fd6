// libFuzzer target: the strict JSON reader and the record codec on arbitrary text, as the
// backend's replies and the data folder's files reach them. Whatever reads as a record must
// write back to text that reads as the same record.
#include "json/codec.hpp"
#include "json/strict.hpp"
#include "state/records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace json = corvane::json;
namespace state = corvane::state;

namespace {

template <class T>
void round_trip(std::string_view text) {
  const auto first = json::read<T>(text);
  if (!first) return;
  const auto written = json::to_json(*first);
  const auto second = json::read<T>(written);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto node = json::parse_strict(text)) {
    // The tree converts to a Boost.JSON value and back without loss of kind.
    const auto value = json::node_to_value(*node);
    if (json::node_from_value(value).v.index() != node->v.index()) std::abort();
    (void)json::describe(*node);
  }
  round_trip<state::ConnectionStats>(text);
  round_trip<std::vector<state::RelayServer>>(text);
  round_trip<state::Subscription>(text);
  round_trip<state::ConnectionInfo>(text);
  round_trip<state::AppPreferences>(text);
  round_trip<std::vector<state::RecentConnection>>(text);
  round_trip<std::vector<state::ServerLatency>>(text);
  round_trip<state::ConnectionState>(text);
  round_trip<json::UtcTime>(text);
  return 0;
}
