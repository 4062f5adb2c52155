#pragma once
// The command line: `korvalin [-c CONFIG] [-l LOG_LEVEL]`, plus --help and --version.

#include <optional>
#include <string>

#include "util/result.h"
#include "util/version.h"

namespace korvalin {

struct Args {
  std::string config = "korvalin.yaml";  // as typed or defaulted
  std::optional<std::string> log_level;  // present only when given, even if empty
};

// The process ends here instead of starting: after --help or --version (status 0, text for
// standard output) or on a command line that does not parse (status 2, text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

Result<Args, CliExit> parse_args(int argc, const char* const* argv);

}  // namespace korvalin
