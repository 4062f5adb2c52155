// Display and debug renderings of configuration errors.

#include <gtest/gtest.h>

#include <cerrno>

#include "config/config_error.h"
#include "config/file_text.h"

namespace korvalin {
namespace {

const auto by_name = [](const auto& info) { return std::string(info.param.name); };

struct Rendering {
  const char* name;
  ConfigError error;
  const char* display;
  const char* debug;
};

void PrintTo(const Rendering& r, std::ostream* os) { *os << r.name; }

class Renders : public ::testing::TestWithParam<Rendering> {};

TEST_P(Renders, DisplayAndDebug) {
  const Rendering& r = GetParam();
  EXPECT_EQ(r.error.display(), r.display);
  EXPECT_EQ(r.error.debug(), r.debug);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Renders,
    ::testing::Values(
        Rendering{"validation", ConfigError::validation("llm.endpoint must not be empty"),
                  "Invalid configuration: llm.endpoint must not be empty",
                  "Validation(\"llm.endpoint must not be empty\")"},
        Rendering{"not_found",
                  ConfigError::not_found("Configuration file not found: korvalin.yaml. Create one from config/default.yaml"),
                  "Configuration file not found: korvalin.yaml. Create one from config/default.yaml",
                  "NotFound(\"Configuration file not found: korvalin.yaml. Create one from config/default.yaml\")"},
        Rendering{"parse_with_quotes_escaped",
                  ConfigError::parse("invalid type: string \"abc\", expected u64 at line 3 column 5"),
                  "Failed to parse configuration: invalid type: string \"abc\", expected u64 at line 3 column 5",
                  "Parse(\"invalid type: string \\\"abc\\\", expected u64 at line 3 column 5\")"},
        Rendering{"validation_with_control_characters", ConfigError::validation("upstreams[a\tb\n] url must not be empty"),
                  "Invalid configuration: upstreams[a\tb\n] url must not be empty",
                  "Validation(\"upstreams[a\\tb\\n] url must not be empty\")"},
        Rendering{"file_read_not_found", os_file_error(ENOENT),
                  "Failed to read configuration file: No such file or directory (os error 2)",
                  "FileRead(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        Rendering{"file_read_directory", os_file_error(EISDIR),
                  "Failed to read configuration file: Is a directory (os error 21)",
                  "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })"},
        Rendering{"file_read_permission", os_file_error(EACCES),
                  "Failed to read configuration file: Permission denied (os error 13)",
                  "FileRead(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })"}), by_name);

}  // namespace
}  // namespace korvalin
