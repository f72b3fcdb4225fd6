#include "adblock/whitelist.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/file_system.hpp"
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
    // Characters that would change what the "@@||domain^" rule means (options, anchors,
    // wildcards, comments, cosmetic separators) or split it.
    if (c == ' ' || c == '$' || c == '^' || c == '|' || c == '*' || c == '/' || c == '#' || c == ',' ||
        c == '@' || c == '!' || c == '\\' || c == '[' || c == ']')
      return invalid("Invalid domain: " + std::string(domain));
  }
  return {};
}

Whitelist::Whitelist(fs::path adblock_dir, AdblockEngine& engine)
    : adblock_dir_(std::move(adblock_dir)), engine_(engine) {}

Result<std::vector<std::string>> Whitelist::read() const {
  auto text = platform::read_data_file(adblock_dir_ / "whitelist.json", WHITELIST_FILE_KIND);
  if (!text) {
    const Error& e = text.error();
    if (e.os_errno() == ENOENT) return std::vector<std::string>{};
    // The reason in the message itself: a command shows the outermost message only.
    return std::unexpected(
        Error(e.code(), "whitelist.json could not be read, so it is not replaced: " + e.describe()).with_errno(e.os_errno()));
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return std::vector<std::string>{};
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return std::vector<std::string>{};
    out.emplace_back(e.get_string());
  }
  return out;
}

std::vector<std::string> Whitelist::get() const {
  auto list = read();
  if (!list) {
    CLOG_WARN("adblock::whitelist", "Failed to read whitelist", {"error", list.error().describe()});
    return {};
  }
  return std::move(*list);
}

Result<void> Whitelist::set(const std::vector<std::string>& domains) {
  for (const auto& d : domains)
    if (auto valid = check_whitelist_domain(d); !valid) return valid;
  const std::string json = whitelist_json(domains);
  // What is written must read back: a longer list is refused before anything is replaced.
  if (json.size() > platform::data_file_cap(WHITELIST_FILE_KIND))
    return std::unexpected(Error(Error::Code::invalid_input,
                                 "Whitelist is full: at most " +
                                     std::to_string(platform::data_file_cap(WHITELIST_FILE_KIND) >> 20) +
                                     " MiB of domains"));
  std::error_code ec;
  fs::create_directories(adblock_dir_, ec);
  if (ec) return std::unexpected(filesystem_error(ec));
  if (auto w = platform::write_file_atomic(adblock_dir_ / "whitelist.json", json); !w)
    return std::unexpected(w.error());
  engine_.set_whitelist(domains);
  CLOG_INFO("adblock::whitelist", "Whitelist updated");
  return {};
}

void Whitelist::regenerate_rules() const {
  std::lock_guard lock(change_mutex());
  auto list = read();
  if (!list) {
    // The rules written from it last stay: better than none.
    CLOG_WARN("adblock::whitelist", "Failed to read whitelist", {"error", list.error().describe()});
    return;
  }
  engine_.write_whitelist(valid_entries(std::move(*list)));
}

Result<void> Whitelist::add(std::string_view domain) {
  const std::string normalized(unicode_trim(unicode_lower(domain)));
  if (auto valid = check_whitelist_domain(normalized); !valid) return valid;
  std::lock_guard lock(change_mutex());
  auto read_list = read();
  if (!read_list) return std::unexpected(std::move(read_list.error()));
  auto list = valid_entries(std::move(*read_list));
  if (std::find(list.begin(), list.end(), normalized) != list.end()) return {};
  list.push_back(normalized);
  return set(list);
}

Result<void> Whitelist::remove(std::string_view domain) {
  const std::string lowered = unicode_lower(domain);
  std::lock_guard lock(change_mutex());
  auto read_list = read();
  if (!read_list) return std::unexpected(std::move(read_list.error()));
  auto list = valid_entries(std::move(*read_list));
  std::erase(list, lowered);
  return set(list);
}

}  // namespace corvane::adblock
