// The guard's settings taken from a configuration: its section as written, and the keys korvalin
// holds for its upstreams, from the file and from the environment alike.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/guard_settings.h"

namespace korvalin {
namespace {

TEST(GuardSettings, TakeTheSectionAndEveryHeldKey) {
  ::setenv("KV_GUARD_SETTINGS_KEY", "sk-from-the-environment-0123", 1);
  auto config = Config::from_yaml(
      "guard:\n  mode: block\n  allow: [fixture-value]\n  disable: [jwt]\n"
      "  rules: [{name: acme, pattern: 'acme_[0-9]{8}', keywords: [acme]}]\n"
      "upstreams:\n"
      "  - {name: a, url: 'https://a/v1', api_key: sk-inline-key-0123456789}\n"
      "  - {name: b, url: 'https://b/v1', api_key_env: KV_GUARD_SETTINGS_KEY}\n"
      "  - {name: c, url: 'https://c/v1'}\n");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  ASSERT_TRUE(config->validate().ok());
  ASSERT_TRUE(config->read_env_keys().ok());
  const guard::Settings s = guard_settings(*config);
  EXPECT_EQ(s.mode, guard::Mode::Block);
  EXPECT_EQ(s.allow, std::vector<std::string>{"fixture-value"});
  EXPECT_EQ(s.disable, std::vector<std::string>{"jwt"});
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].name, "acme");
  EXPECT_EQ(s.rules[0].pattern, "acme_[0-9]{8}");
  EXPECT_EQ(s.rules[0].keywords, std::vector<std::string>{"acme"});
  EXPECT_EQ(s.held_keys, (std::vector<std::string>{"sk-inline-key-0123456789", "sk-from-the-environment-0123"}));
  ::unsetenv("KV_GUARD_SETTINGS_KEY");
}

TEST(GuardSettings, DefaultIsRedactAndTheShippedFileBuilds) {
  auto config = Config::from_file(std::string(KORVALIN_SOURCE_DIR) + "/config/default.yaml");
  ASSERT_TRUE(config.ok()) << config.error().debug();
  const guard::Settings s = guard_settings(*config);
  EXPECT_EQ(s.mode, guard::Mode::Redact);
  auto built = guard::Guard::build(s);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->mode(), guard::Mode::Redact);
}

}  // namespace
}  // namespace korvalin
