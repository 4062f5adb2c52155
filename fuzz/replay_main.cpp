// Replays stored inputs through a fuzz target without libFuzzer, so that the seed corpora run
// under the ordinary compiler (and its sanitizer build) on every test run. Each file of the
// directories (searched recursively) and files named on the command line goes once through
// LLVMFuzzerTestOneInput, in path order. A broken invariant aborts inside the target; the
// driver itself fails on an unreadable input, a target result other than 0 or -1, and when
// there is nothing to replay, so that a missing or emptied corpus cannot pass unnoticed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "util/result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as with libFuzzer: a target may set itself up once before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;
using korvalin::Err;
using korvalin::Result;

namespace {

// The regular files a command-line argument stands for, sorted; none is an error.
Result<std::vector<fs::path>, std::string> inputs_of(const fs::path& arg) {
  std::error_code ec;
  const fs::file_status status = fs::status(arg, ec);
  if (ec || !fs::exists(status)) return Err{std::string("no such file or directory")};
  if (fs::is_regular_file(status)) return std::vector<fs::path>{arg};
  if (!fs::is_directory(status)) return Err{std::string("neither a file nor a directory")};

  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(arg, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return Err{ec.message()};
  if (files.empty()) return Err{std::string("directory holds no input")};
  std::sort(files.begin(), files.end());
  return files;
}

// The file's bytes in a buffer of exactly their size, so that the address sanitizer reports a
// read one past the end as libFuzzer's own buffers would.
Result<std::vector<std::uint8_t>, std::string> read_input(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err{std::string("cannot open")};
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Err{std::string("read error")};
  return bytes;
}

int fail(const fs::path& path, const std::string& why) {
  std::fprintf(stderr, "replay: %s: %s\n", path.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    auto files = inputs_of(arg);
    if (!files.ok()) return fail(arg, files.error());
    for (const fs::path& path : *files) {
      auto bytes = read_input(path);
      if (!bytes.ok()) return fail(path, bytes.error());
      std::printf("replay: %s (%zu bytes)\n", path.c_str(), bytes->size());
      std::fflush(stdout);  // the name must be out before a crash inside the target
      // A fresh allocation of exactly the input's size; new[0] still gives a valid pointer.
      const std::size_t size = bytes->size();
      std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
      std::copy(bytes->begin(), bytes->end(), data.get());
      const int result = LLVMFuzzerTestOneInput(data.get(), size);
      if (result != 0 && result != -1) return fail(path, "target returned " + std::to_string(result));
      ++ran;
    }
  }
  std::printf("replay: ran %zu inputs\n", ran);
  return 0;
}
