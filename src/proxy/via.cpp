#include "proxy/via.h"

#include <random>

#include "util/ascii.h"
#include "util/comma_list.h"

namespace korvalin::proxy {

namespace {

// The received-by of one member: what follows the protocol, up to the next space or comment.
std::string_view received_by(std::string_view member) {
  member = ascii::trim_ows(member);
  std::size_t end = 0;
  while (end < member.size() && !ascii::is_ows(member[end])) ++end;
  member = ascii::trim_ows(member.substr(end));
  end = 0;
  while (end < member.size() && !ascii::is_ows(member[end]) && member[end] != '(') ++end;
  return member.substr(0, end);
}

bool lists(std::string_view value, std::string_view name) {
  // A comment may hold a comma; it then only splits the comment, whose pieces name no host.
  return ascii::any_list_member(value, [&](std::string_view member) {
    return ascii::iequals(received_by(member), name);
  });
}

}  // namespace

std::string make_via_name() {
  std::random_device random;
  std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) | random();
  std::string name = "korvalin-";
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kDigits[(bits >> shift) & 0xf]);
  return name;
}

std::string via_entry(std::string_view name) {
  std::string entry = "1.1 ";
  entry += name;
  return entry;
}

void append_via(http_client::Headers& headers, std::string_view entry) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (!ascii::iequals(it->first, "via")) continue;
    std::string_view own = ascii::trim_ows(it->second);
    it->second = own.empty() ? std::string(entry) : std::string(own) + ", " + std::string(entry);
    return;
  }
  headers.emplace_back("via", std::string(entry));
}

bool via_names(const http::Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (field == "via" && lists(value, name)) return true;
  }
  return false;
}

}  // namespace korvalin::proxy
