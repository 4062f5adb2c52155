// The secret guard's cost. Throughput over clean text: a 1 MiB chat body made of this
// project's own sources and prose, JSON-escaped as a client sends it (target: 1 GB/s on one
// core). The time a guard adds to a forward: a 100 KB request shaped like a coding agent's
// (system prompt, tool definitions, a file holding two secrets), redacted, against the same
// body passed over with the guard off. And start-up: compiling the rule set.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This project's sources and prose, in a fixed order.
std::string project_text() {
  const fs::path root(KORVALIN_SOURCE_DIR);
  std::vector<fs::path> files;
  for (const char* dir : {"src", "docs"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  files.push_back(root / "README.md");
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& f : files) text += read(f);
  return text;
}

// A chat body of about `bytes`, the text split into user messages of 64 KiB.
std::string chat_body(std::string_view text, std::size_t bytes) {
  std::string body = R"({"model":"gpt-5","stream":true,"messages":[)";
  std::size_t at = 0;
  bool first = true;
  while (body.size() < bytes) {
    if (at >= text.size()) at = 0;
    const std::string piece = escape(text.substr(at, std::min<std::size_t>(65536, bytes - body.size())));
    at += 65536;
    if (!first) body += ',';
    first = false;
    body += R"({"role":"user","content":")" + piece + R"("})";
  }
  body += "]}";
  return body;
}

const Guard& guard(Mode mode) {
  static const Guard redact = [] {
    Guard g = Guard::build({Mode::Redact, {}, {}, {}, {}}).value();
    g.prepare();
    return g;
  }();
  static const Guard off = Guard::build({Mode::Off, {}, {}, {}, {}}).value();
  return mode == Mode::Off ? off : redact;
}

void BM_ScanCleanMiB(benchmark::State& state) {
  const std::string body = chat_body(project_text(), 1 << 20);
  const Guard& g = guard(Mode::Redact);
  std::size_t findings = g.find(body).size();
  for (auto _ : state) {
    Verdict v = g.check(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_ScanCleanMiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A coding agent's request: a long system prompt, tool definitions, a conversation and a
// tool result holding a .env file with an OpenAI key and a database password.
std::string agent_body(bool secrets = true) {
  const std::string text = project_text();
  std::string body = R"({"model":"gpt-5","stream":true,"messages":[{"role":"system","content":")";
  body += escape(text.substr(0, 30000));
  body += R"("},{"role":"user","content":"deploy the service"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\".env\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":")";
  body += escape(text.substr(30000, 30000));
  if (secrets) {
    // Put together here so that no scanner of this repository takes the source for a leak.
    const std::string key = std::string("sk-") + "proj-Zt8q1VbN3rK5wX7yP0sD2fG4hJ6kL8mQ9a" + "T3Blbk" + "FJc1E3r5T7y9U2i4" +
                            "O6p8A0s2D4f6G8h0J2k4L6z";
    body += escape("\nOPENAI_API_KEY=" + key + "\nDATABASE_URL=postgres://app:" + "Hq7vN2xK9pL4mR8w" +
                   "@db.internal:5432/app\n");
  } else {
    body += escape("\nOPENAI_BASE_URL=https://api.openai.com/v1\nDATABASE_URL=postgres://db.internal:5432/app\n");
  }
  body += escape(text.substr(60000, 20000));
  body += R"("}],"tools":[)";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) body += ',';
    body += R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) + R"(","description":")" +
            escape(text.substr(80000 + static_cast<std::size_t>(i) * 2500, 2500)) +
            R"(","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}})";
  }
  body += "]}";
  return body;
}

void BM_AgentRequest(benchmark::State& state, Mode mode) {
  const std::string body = agent_body();
  const Guard& g = guard(mode);
  for (auto _ : state) {
    Verdict v = g.check(body);
    benchmark::DoNotOptimize(v);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["redacted"] = static_cast<double>(g.check(body).findings.size());
}
BENCHMARK_CAPTURE(BM_AgentRequest, redact, Mode::Redact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AgentRequest, off, Mode::Off)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same request without the secrets: the cost every clean forward pays.
void BM_AgentRequestClean(benchmark::State& state) {
  const std::string body = agent_body(false);
  const Guard& g = guard(Mode::Redact);
  for (auto _ : state) {
    Verdict v = g.check(body);
    benchmark::DoNotOptimize(v);
  }
  state.counters["findings"] = static_cast<double>(g.check(body).findings.size());
}
BENCHMARK(BM_AgentRequestClean)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Start-up: build() compiles what scanning clean text needs; prepare() the rest.
void BM_BuildRuleSet(benchmark::State& state) {
  for (auto _ : state) {
    auto g = Guard::build({Mode::Redact, {}, {}, {}, {"sk-held-0123456789abcdefghij"}});
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_BuildRuleSet)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildAndPrepareRuleSet(benchmark::State& state) {
  for (auto _ : state) {
    auto g = Guard::build({Mode::Redact, {}, {}, {}, {"sk-held-0123456789abcdefghij"}});
    g->prepare();
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_BuildAndPrepareRuleSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The agent request's cost split: the scan alone, and the walk that places what it found.
namespace {
void BM_AgentFindOnly(benchmark::State& state) {
  const std::string body = agent_body();
  const Guard& g = guard(Mode::Redact);
  for (auto _ : state) {
    auto v = g.find(body);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AgentFindOnly)->Unit(benchmark::kMicrosecond);
void BM_AgentLocateOnly(benchmark::State& state) {
  const std::string body = agent_body();
  const Guard& g = guard(Mode::Redact);
  auto hits = g.find(body);
  std::vector<Span> spans;
  for (auto& h : hits) if (spans.empty() || h.span.begin >= spans.back().end) spans.push_back(h.span);
  for (auto _ : state) {
    auto v = locate(body, spans);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AgentLocateOnly)->Unit(benchmark::kMicrosecond);
}
