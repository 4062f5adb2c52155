// Finding and reading the configuration file: the search order, reading failures, bad input
// files, and the shipped config/default.yaml.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "config/config.h"
#include "config/yaml_tree.h"

namespace korvalin {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh empty working directory with its own HOME and XDG_CONFIG_HOME,
// and puts everything back afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    save("HOME", old_home_);
    save("XDG_CONFIG_HOME", old_xdg_);
    char pattern[] = "/tmp/korvalin-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_xdg_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  static void write(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string with_bind(const std::string& bind) { return "server:\n  bind: \"" + bind + "\"\n"; }

  fs::path user_file(const fs::path& base) const { return base / "korvalin" / "korvalin" / "config" / "config.yaml"; }

  fs::path dir_;

 private:
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

using SearchOrder = InTempDir;

TEST_F(SearchOrder, GivenPathComesFirst) {
  write("mine.yaml", with_bind("1.1.1.1:1"));
  write("config/default.yaml", with_bind("2.2.2.2:2"));
  write(user_file(dir_ / "xdg"), with_bind("3.3.3.3:3"));
  auto config = Config::load("mine.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "1.1.1.1:1");
}

TEST_F(SearchOrder, DefaultFileBeforeUserFileWhichIsNeverRead) {
  write("config/default.yaml", with_bind("2.2.2.2:2"));
  write(user_file(dir_ / "xdg"), "{{{ not yaml");
  auto config = Config::load("korvalin.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "2.2.2.2:2");
}

TEST_F(SearchOrder, UserFileUnderXdgConfigHome) {
  write(user_file(dir_ / "xdg"), with_bind("3.3.3.3:3"));
  write(user_file(dir_ / "home" / ".config"), with_bind("4.4.4.4:4"));
  auto config = Config::load("korvalin.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "3.3.3.3:3");
}

TEST_F(SearchOrder, UserFileUnderHomeWhenXdgIsEmptyOrUnset) {
  write(user_file(dir_ / "home" / ".config"), with_bind("4.4.4.4:4"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  auto config = Config::load("korvalin.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "4.4.4.4:4");
  ::unsetenv("XDG_CONFIG_HOME");
  config = Config::load("korvalin.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "4.4.4.4:4");
}

TEST_F(SearchOrder, NothingFoundNamesTheGivenPath) {
  auto config = Config::load("korvalin.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().debug(),
            "NotFound(\"Configuration file not found: korvalin.yaml. Create one from config/default.yaml\")");
}

TEST_F(SearchOrder, NoUserFolderIsSkipped) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto config = Config::load("some/where.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().display(),
            "Configuration file not found: some/where.yaml. Create one from config/default.yaml");
}

TEST_F(SearchOrder, DirectoryAtGivenPathIsFinal) {
  fs::create_directories("korvalin.yaml");
  write("config/default.yaml", with_bind("2.2.2.2:2"));
  auto config = Config::load("korvalin.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().debug(), "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })");
}

TEST_F(SearchOrder, BrokenCandidateIsFinal) {
  write("mine.yaml", "llm: {max_context: -1}\n");
  write("config/default.yaml", with_bind("2.2.2.2:2"));
  auto parse = Config::load("mine.yaml");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind, ConfigError::Kind::Parse);

  write("mine.yaml", with_bind(""));
  auto invalid = Config::load("mine.yaml");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().debug(), "Validation(\"server.bind must not be empty\")");

  fs::remove("mine.yaml");
  write("config/default.yaml", "upstreams: [{name: a, url: ''}]\n");
  write(user_file(dir_ / "xdg"), with_bind("3.3.3.3:3"));
  auto fallback_invalid = Config::load("mine.yaml");
  ASSERT_FALSE(fallback_invalid.ok());
  EXPECT_EQ(fallback_invalid.error().message, "upstreams[a] url must not be empty");
}

using BadFiles = InTempDir;

TEST_F(BadFiles, MissingFile) {
  auto config = Config::from_file("absent.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().display(), "Failed to read configuration file: No such file or directory (os error 2)");
}

TEST_F(BadFiles, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("locked.yaml", with_bind("1.1.1.1:1"));
  fs::permissions("locked.yaml", fs::perms::none);
  auto config = Config::from_file("locked.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().debug(), "FileRead(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
}

TEST_F(BadFiles, InvalidUtf8) {
  write("latin1.yaml", "llm:\n  model: caf\xe9\n");
  auto config = Config::from_file("latin1.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().debug(), "FileRead(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })");
  EXPECT_EQ(config.error().display(), "Failed to read configuration file: stream did not contain valid UTF-8");
}

TEST_F(BadFiles, RandomBinary) {
  std::mt19937 rng(7);
  std::string bytes(64 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  write("binary.yaml", bytes);
  auto config = Config::from_file("binary.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind, ConfigError::Kind::FileRead);
}

TEST_F(BadFiles, BinaryThatIsValidUtf8) {
  std::string bytes = "server: {}\n";
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i % 0x80));
  write("ascii-binary.yaml", bytes);
  auto config = Config::from_file("ascii-binary.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind, ConfigError::Kind::Parse);
}

TEST_F(BadFiles, HundredMegabytesAreRefusedUnread) {
  {
    std::ofstream out("huge.yaml", std::ios::binary);
    out << "server: {}\n";
  }
  fs::resize_file("huge.yaml", 100u * 1024 * 1024);  // sparse: no disk used
  auto config = Config::from_file("huge.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().debug(),
            "FileRead(Custom { kind: FileTooLarge, error: \"the file is larger than the 16 MiB allowed for a "
            "configuration file\" })");
}

TEST_F(BadFiles, TwoDocuments) {
  write("two.yaml", "server: {}\n---\nserver: {}\n");
  auto config = Config::from_file("two.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().debug(),
            "Parse(\"deserializing from YAML containing more than one document is not supported at line 2 column 1\")");
}

TEST_F(BadFiles, DeepNestingAndAliasBomb) {
  write("deep.yaml", std::string(100000, '['));
  auto deep = Config::from_file("deep.yaml");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, ConfigError::Kind::Parse);

  std::string bomb = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // A merge forces the resolving pass over the whole document.
  write("bomb.yaml", bomb + "m: &m {top_k: 1}\nllm: {<<: *m, model: *a11}\n");
  auto exploded = Config::from_file("bomb.yaml");
  ASSERT_FALSE(exploded.ok());
  EXPECT_EQ(exploded.error().message, "invalid type: sequence, expected a string at line 12 column 11");
}

// The shipped default file documents every key and carries the built-in defaults.
TEST(DefaultFile, LoadsAsTheBuiltInDefaults) {
  auto config = Config::from_file(std::string(KORVALIN_SOURCE_DIR) + "/config/default.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_TRUE(*config == Config{});
}

TEST(DefaultFile, IsFoundByTheSearchFromTheProjectFolder) {
  const fs::path old = fs::current_path();
  fs::current_path(KORVALIN_SOURCE_DIR);
  auto config = Config::load("no-such-file-here.yaml");
  fs::current_path(old);
  ASSERT_TRUE(config.ok()) << config.error().debug();
  EXPECT_TRUE(*config == Config{});
}

TEST(DefaultFile, NamesEveryKeyOfEverySection) {
  const std::map<std::string, std::vector<std::string>> keys = {
      {"server", {"bind", "upstream_url", "upstream_timeout_secs", "shutdown_grace_secs", "sanitize_tools"}},
      {"llm", {"endpoint", "model", "max_context", "temperature", "top_p", "top_k", "repeat_penalty", "timeout_secs"}},
      {"routing",
       {"local_only_intents", "remote_only_intents", "fast_local_intents", "confidence_threshold",
        "uncertain_fallback_to_remote"}},
      {"text_compression",
       {"max_files_in_listing", "max_lines_per_file", "max_diff_hunks", "include_file_sizes", "include_timestamps"}},
      {"image_pipeline",
       {"enabled", "max_dimension", "jpeg_quality", "strip_metadata", "ocr_engine", "ocr_fallback_threshold",
        "vision_caption_max_tokens", "drop_decorative", "allowed_extensions", "ignored_directories"}},
      {"tool_execution",
       {"enabled", "allowed_commands", "command_timeout_sec", "max_output_bytes", "require_confirmation_for"}},
      {"cache", {"enabled", "ttl_minutes", "similarity_threshold", "image_hash_cache", "cache_dir"}},
      // `file` is shown commented out: it has no default value.
      {"logging", {"level", "format", "include_request_id", "access_log"}},
  };
  std::ifstream in(std::string(KORVALIN_SOURCE_DIR) + "/config/default.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = yaml::parse_tree(text, {});
  ASSERT_TRUE(doc.ok());
  ASSERT_NE(doc->root(), nullptr);
  std::set<std::string> present;
  for (const auto& [section, value] : doc->root()->pairs) {
    present.insert(section->text);
    for (const auto& [key, v] : value->pairs) present.insert(section->text + "." + key->text);
  }
  EXPECT_TRUE(present.count("upstreams"));
  for (const auto& [section, names] : keys) {
    for (const auto& name : names) EXPECT_TRUE(present.count(section + "." + name)) << section << "." << name;
  }
  EXPECT_NE(text.find("# file:"), std::string::npos);
  EXPECT_NE(text.find("#  - name:"), std::string::npos);
}

}  // namespace
}  // namespace korvalin
