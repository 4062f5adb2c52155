// False positives of the secret guard: every text file under the given directories (by
// default the system's C and C++ headers and this project's tree) is sent through the scanner
// as the content of a chat request, the way a coding agent would send it, and each finding is
// listed with its file, line and rule, the value masked. A report, not a test: what it finds
// depends on the machine's headers.
//
// Usage: guard_fp_report [dir...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "guard/guard.h"

namespace {

namespace fs = std::filesystem;
using namespace korvalin::guard;

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) {
          out += c;
        } else {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
          out += u;
        }
    }
  }
  return out;
}

bool skipped_dir(const fs::path& p) {
  const std::string name = p.filename().string();
  return name == ".git" || name == "node_modules" || name.rfind("build", 0) == 0;
}

// The first four bytes and the length: enough to find it in the file, not enough to use it.
std::string masked(std::string_view value) {
  std::string out(value.substr(0, std::min<std::size_t>(4, value.size())));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out + "… (" + std::to_string(value.size()) + " bytes)";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots = {"/usr/include", KORVALIN_SOURCE_DIR};

  auto built = Guard::build({Mode::Warn, {}, {}, {}, {}});
  if (!built) {
    std::fprintf(stderr, "guard: %s\n", built.error().c_str());
    return 1;
  }
  const Guard& guard = built.value();
  guard.prepare();  // so that the scan rate below is the scan's alone

  std::map<std::string, std::size_t> per_rule;
  std::size_t files = 0, bytes = 0, findings = 0;
  double seconds = 0;
  auto scan_file = [&](const fs::path& path, std::size_t& root_findings) {
    std::error_code size_ec;
    if (fs::file_size(path, size_ec) > (4u << 20) || size_ec) return;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    if (text.find('\0') != std::string::npos) return;  // not text
    const std::string prefix = R"({"model":"m","messages":[{"role":"user","content":")";
    const std::string body = prefix + escape(text) + R"("}]})";
    ++files;
    bytes += body.size();
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Hit> hits = guard.find(body);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const Hit& h : hits) {
      // The line in the file: count the \n escapes before the finding.
      std::size_t line = 1;
      for (std::size_t i = prefix.size(); i + 1 < h.span.begin; ++i) {
        if (body[i] == '\\') {
          if (body[i + 1] == 'n') ++line;
          ++i;
        }
      }
      const std::string value = unescape(std::string_view(body).substr(h.span.begin, h.span.end - h.span.begin));
      std::printf("%s:%zu: %s %s\n", path.c_str(), line, guard.rule_name(h.rule).c_str(), masked(value).c_str());
      ++per_rule[guard.rule_name(h.rule)];
      ++findings;
      ++root_findings;
    }
  };
  for (const fs::path& root : roots) {
    std::size_t root_findings = 0;
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      scan_file(root, root_findings);
    } else {
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->is_directory() && skipped_dir(it->path())) {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file()) scan_file(it->path(), root_findings);
      }
    }
    std::printf("== %s: %zu findings\n", root.c_str(), root_findings);
  }
  std::printf("== %zu files, %.1f MB as JSON, %zu findings, scanned at %.2f GB/s\n", files, bytes / 1e6, findings,
              seconds > 0 ? bytes / seconds / 1e9 : 0.0);
  for (const auto& [rule, n] : per_rule) std::printf("   %s: %zu\n", rule.c_str(), n);
  return 0;
}
