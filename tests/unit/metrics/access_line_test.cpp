/*
 * Checks access_line, which turns a finished RequestRecord, its end time and the LabelSets into
 * one line of space-separated key=value fields. Text from the request is quoted and escaped, label
 * and number fields are bare, and unknown values print as a dash. The fields helper splits a line
 * the way a log reader would. That lets the last test confirm that client-supplied text cannot add
 * fields or make the line grow without bound.
 */
#include "metrics/access_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvalin::metrics {
namespace {

using namespace std::chrono_literals;

// One upstream "alpha" serving "m1" is enough for remote("m1") to name an upstream.
Config config() {
  Config c;
  UpstreamConfig a;
  a.name = "alpha";
  a.models = {"m1"};
  c.upstreams = {a};
  return c;
}

TEST(AccessLine, EveryFieldOfAFinishedRemoteRequest) {
  const LabelSets labels(config());
  RequestRecord r;
  r.start = RequestRecord::Clock::now();
  r.route = Route::Remote;
  r.upstream = labels.remote("m1").upstream;
  r.status = 200;
  r.first_byte = r.start + 95ms;
  r.input_tokens = 12;
  r.output_tokens = 40;
  r.method = "POST";
  r.path = "/v1/chat/completions";
  r.model_name = "m1";
  r.request_id = "req_1";
  r.client = "127.0.0.1:51234";
  // 812400 microseconds prints as 812.4 ms and the 95 ms first byte as 95.0: durations get one
  // decimal place.
  EXPECT_EQ(access_line(r, r.start + 812400us, labels),
            R"(method="POST" path="/v1/chat/completions" model="m1" route=remote upstream="alpha" status=200 )"
            R"(duration_ms=812.4 ttfb_ms=95.0 input_tokens=12 output_tokens=40 request_id="req_1" )"
            R"(client="127.0.0.1:51234")");
}

TEST(AccessLine, NamesTheClientOnlyWhereClientKeysAre) {
  const LabelSets labels(config());
  RequestRecord r;
  r.start = RequestRecord::Clock::now();
  r.status = 401;
  r.method = "POST";
  r.path = "/v1/chat/completions";
  // client_name is appended at the end only when set; otherwise the line is unchanged.
  const std::string without = access_line(r, r.start, labels);
  EXPECT_EQ(without.find("client_name"), std::string::npos);
  r.client_name = "alice";
  EXPECT_EQ(access_line(r, r.start, labels), without + R"( client_name="alice")");
}

TEST(AccessLine, UnknownValuesAreDashes) {
  const LabelSets labels(config());
  RequestRecord r;
  r.start = RequestRecord::Clock::now();
  r.status = 499;
  r.method = "GET";
  r.path = "/health";
  // With only status, method and path set, the other fields print as bare dashes, and a zero
  // duration prints as 0.0.
  EXPECT_EQ(access_line(r, r.start, labels),
            R"(method="GET" path="/health" model=- route=- upstream=- status=499 duration_ms=0.0 ttfb_ms=- )"
            R"(input_tokens=- output_tokens=- request_id=- client=-)");
}

// key=value pairs, a value either bare or quoted with \" and \\ escapes, as a log reader would
// split the line; a key seen twice is a forged field.
std::map<std::string, std::string> fields(const std::string& line) {
  // Walks the fields left to right. A quoted value ends at the first quote not preceded by a
  // backslash, and a bare value ends at the next space.
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
        value += line[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < line.size() && line[i] != ' ') value += line[i++];
    }
    // emplace fails on a repeated key, which is how a forged field shows up.
    EXPECT_TRUE(out.emplace(key, value).second) << "field " << key << " twice in " << line;
    if (i < line.size() && line[i] == ' ') ++i;
  }
  return out;
}

TEST(AccessLine, ClientTextCannotForgeFieldsOrFloodTheLine) {
  const LabelSets labels(config());
  RequestRecord r;
  r.start = RequestRecord::Clock::now();
  r.status = 404;
  // The path tries to close its quote and add its own status and client fields. The method ends in
  // a backslash that could otherwise escape its closing quote.
  r.path = R"(/x" status=200 client="10.0.0.1\)";
  r.method = "GET\\";
  r.model_name = std::string(5000, 'm');
  const std::string line = access_line(r, r.start, labels);
  const auto f = fields(line);
  // 12 fields: method, path, model, route, upstream, status, duration_ms, ttfb_ms, the two token
  // counts, request_id and client.
  EXPECT_EQ(f.size(), 12u) << line;
  EXPECT_EQ(f.at("path"), r.path);
  EXPECT_EQ(f.at("method"), r.method);
  EXPECT_EQ(f.at("status"), "404");
  EXPECT_EQ(f.at("client"), "-");
  EXPECT_LT(line.size(), 600u);
  // The 5000-byte model is cut, and the suffix counts the removed bytes: 5000 - 4744 leaves 256
  // kept.
  EXPECT_EQ(f.at("model").substr(f.at("model").size() - 13), "(+4744 bytes)");
}

}  // namespace
}  // namespace korvalin::metrics
