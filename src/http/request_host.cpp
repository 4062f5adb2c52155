/*
 * Finds the authority of an absolute-form http or https target; the scheme is matched regardless
 * of case.
 */
#include "http/request_host.h"

#include "util/ascii.h"

namespace korvalin::http {

std::optional<std::string_view> absolute_form_authority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !ascii::iequals(target.substr(0, scheme.size()), scheme)) continue;
    target.remove_prefix(scheme.size());
    std::string_view authority = target.substr(0, target.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
  }
  return std::nullopt;
}

}  // namespace korvalin::http
