#include "adblock/whitelist.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/files.hpp"
#include "adblock/text.hpp"
#include "json/write.hpp"
#include "log/log.hpp"

namespace corvane::adblock {

namespace fs = std::filesystem;

namespace {
// Changes read the file, modify the list and write it back; two at once would lose one.
std::mutex& change_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

namespace {
// Entries that a hand edit of whitelist.json may have left and that cannot become a rule are
// dropped at the next change instead of blocking every change.
std::vector<std::string> valid_entries(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& d) { return !check_whitelist_domain(d); });
  return list;
}
}  // namespace

std::string whitelist_json(const std::vector<std::string>& domains) {
  if (domains.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    out += "  ";
    json::append_escaped(out, domains[i]);
    if (i + 1 < domains.size()) out += ',';
    out += '\n';
  }
  out += ']';
  return out;
}

Result<void> check_whitelist_domain(std::string_view domain) {
  const auto invalid = [](std::string message) {
    return std::unexpected(Error(Error::Code::invalid_input, std::move(message)));
  };
  if (domain.empty()) return invalid("Invalid domain: empty");
  for (unsigned char c : domain) {
    if (c < 0x20 || c == 0x7f) return invalid("Invalid domain: control character");
    // Characters that would change what the "@@||domain^$document" rule means (options, anchors,
    // wildcards, comments, cosmetic separators) or split it.
    if (c == ' ' || c == '$' || c == '^' || c == '|' || c == '*' || c == '/' || c == '#' || c == ',' ||
        c == '@' || c == '!' || c == '\\' || c == '[' || c == ']')
      return invalid("Invalid domain: " + std::string(domain));
  }
  return {};
}

Whitelist::Whitelist(fs::path adblock_dir, AdblockEngine& engine)
    : adblock_dir_(std::move(adblock_dir)), engine_(engine) {}

std::vector<std::string> Whitelist::get() const {
  auto text = platform::read_data_file(adblock_dir_ / "whitelist.json", platform::DataFileKind::Record);
  if (!text) return {};
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<void> Whitelist::set(const std::vector<std::string>& domains) {
  for (const auto& d : domains)
    if (auto valid = check_whitelist_domain(d); !valid) return valid;
  std::error_code ec;
  fs::create_directories(adblock_dir_, ec);
  if (ec) return std::unexpected(filesystem_error(ec));
  if (auto w = platform::write_file_atomic(adblock_dir_ / "whitelist.json", whitelist_json(domains)); !w)
    return std::unexpected(w.error());
  engine_.set_whitelist(domains);
  CLOG_INFO("adblock::whitelist", "Whitelist updated");
  return {};
}

void Whitelist::regenerate_rules() const {
  std::lock_guard lock(change_mutex());
  engine_.write_whitelist(valid_entries(get()));
}

Result<void> Whitelist::add(std::string_view domain) {
  const std::string normalized(unicode_trim(unicode_lower(domain)));
  if (auto valid = check_whitelist_domain(normalized); !valid) return valid;
  std::lock_guard lock(change_mutex());
  auto list = valid_entries(get());
  if (std::find(list.begin(), list.end(), normalized) != list.end()) return {};
  list.push_back(normalized);
  return set(list);
}

Result<void> Whitelist::remove(std::string_view domain) {
  const std::string lowered = unicode_lower(domain);
  std::lock_guard lock(change_mutex());
  auto list = valid_entries(get());
  std::erase(list, lowered);
  return set(list);
}

}  // namespace corvane::adblock
