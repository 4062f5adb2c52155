#include "http/request_target.h"

#include "util/ascii.h"

namespace korvalin::http {

TargetParts split_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && ascii::iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const auto slash = target.find_first_of("/?");
      if (slash == std::string_view::npos) return {"/", ""};
      target.remove_prefix(slash);
      if (target.front() == '?') return {"/", std::string(target)};
      break;
    }
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, question)), std::string(target.substr(question))};
}

}  // namespace korvalin::http
