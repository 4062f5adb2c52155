/*
 * Parses the command line with CLI11 into Args, or into a CliExit: status 0 with the help or
 * version text, or status 2 with an error message, the usage line and a hint to try --help.
 */
#include "main/args.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace korvalin {
namespace {

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

// The "Usage: …" line of the help text.
std::string usage_line(const CLI::App& app) {
  std::istringstream help(app.help());
  std::string line;
  while (std::getline(help, line)) {
    // A prefix test: rfind from position 0 can match only at the start of the line.
    if (line.rfind("Usage:", 0) == 0) return line;
  }
  return "Usage: korvalin [OPTIONS]";
}

// Shows a default after the help text ("… [default: korvalin.yaml]") instead of glued to the
// value name.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    // Only options that captured a default show one; here that is --config.
    if (!opt->get_default_str().empty()) desc += " [default: " + opt->get_default_str() + "]";
    return desc;
  }
};

}  // namespace

Result<Args, CliExit> parse_args(int argc, const char* const* argv) {
  Args args;
  std::string log_level;

  CLI::App app{kDescription, "korvalin"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->option_text("CONFIG")
      ->capture_default_str();
  CLI::Option* level = app.add_option("-l,--log-level", log_level,
                                      "Log level (trace, debug, info, warn, error)")
                           ->type_name("LOG_LEVEL")
                           ->option_text("LOG_LEVEL");
  app.set_version_flag("-V,--version", "korvalin " + std::string(kVersion));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Err{CliExit{0, app.help(), {}}};
  } catch (const CLI::CallForAllHelp&) {
    return Err{CliExit{0, app.help(), {}}};
  } catch (const CLI::CallForVersion& e) {
    return Err{CliExit{0, std::string(e.what()) + "\n", {}}};
  } catch (const CLI::ParseError& e) {
    // The error text goes in the third field with empty output text, unlike help and version.
    return Err{CliExit{2, {},
                       std::string("error: ") + e.what() + "\n\n" + usage_line(app) +
                           "\n\nFor more information, try '--help'.\n"}};
  }
  // count() tells an absent flag from one given with an empty value, so args.log_level stays unset
  // unless --log-level was passed.
  if (level->count() > 0) args.log_level = log_level;
  return args;
}

}  // namespace korvalin
