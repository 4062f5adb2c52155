// Start-up: command line, configuration, logging, the banner, then the HTTP service. Any failure
// ends the process with one "Error: …" line on standard error and status 1; a stop by SIGTERM
// or SIGINT ends it with status 0 once the log is written out.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/key_exposure.h"
#include "log/log.h"
#include "main/args.h"
#include "main/run_server.h"

namespace {

using namespace korvalin;

void print(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "Error: <debug rendering>" as exactly one line.
int fail(std::string_view debug) {
  std::string line = "Error: ";
  for (char c : debug) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  print(STDERR_FILENO, line);
  return 1;
}

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

int start(const Args& args) {
  auto found = Config::locate(args.config);
  if (!found) return fail(found.error().debug());
  auto loaded = Config::from_file(*found);
  if (!loaded) return fail(loaded.error().debug());
  Config config = std::move(loaded).value();

  log::Options options;
  options.filter = args.log_level.value_or(config.logging.level);
  options.colour = colour_wanted();
  options.file = config.logging.file;
  if (auto installed = log::init(options); !installed) {
    print(STDERR_FILENO, installed.error() + "\n");
    return 1;
  }

  log::info(log::kMain, "Starting KORVALIN v{}", kVersion);
  log::info(log::kMain, "Configuration loaded from: {}", args.config);
  if (auto warning = key_exposure_warning(*found, config)) log::warn(log::kConfig, "{}", *warning);

  auto served = run_server(std::move(config));
  // Every line logged so far reaches the console or the file (within a bounded wait); the
  // failure itself is not logged.
  log::flush();
  if (!served) return fail(served.error().debug());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    const CliExit& exit = parsed.error();
    print(STDOUT_FILENO, exit.out);
    print(STDERR_FILENO, exit.err);
    return exit.status;
  }
  // A closed standard output or peer must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return start(parsed.value());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
