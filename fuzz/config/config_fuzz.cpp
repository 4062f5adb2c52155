// libFuzzer target: any bytes given as configuration text must give a Config or a ConfigError,
// never a crash, a hang or unbounded memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = korvalin::Config::from_yaml(text);
  if (config.ok()) {
    (void)config->validate();
  } else {
    (void)config.error().debug();
  }
  return 0;
}
