#include "translate/ids.h"

#include <random>

namespace korvalin::translate {

std::string new_id(std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // One generator per thread, seeded once: an answer costs no system call for its names.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string id(prefix);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int i = 0; i < 24; ++i) id.push_back(kAlphabet[pick(generator)]);
  return id;
}

}  // namespace korvalin::translate
