/*
 * Builds the bodies of the service endpoints from the configuration and the collected statistics.
 * health_body and models_body read only fixed values and the configuration. stats_body reads the
 * processed-request count and one snapshot of every worker's statistics, then hands both to
 * stats_value, which assembles its sections through the helpers in the anonymous namespace.
 * metrics_response reads the connection gauges at the moment of the call and passes them with all
 * metrics to the scrape formatter.
 */
#include "proxy/service_endpoints.h"

#include <chrono>
#include <set>

#include "carry/stats_read.h"
#include "http/open_connections.h"
#include "http_client/url_display.h"
#include "json/value.h"
#include "plan/daily_budget.h"
#include "util/version.h"

namespace korvalin::proxy {

namespace {

// Every model entry reports this same fixed creation value.
constexpr std::int64_t kModelCreated = 1700000000;

// One entry of the /v1/models list. `owner` is the upstream's name, or a fixed label for the local
// model.
json::Value model_entry(const std::string& id, const std::string& owner) {
  return json::Object{
      {"created", kModelCreated},
      {"id", id},
      {"object", "model"},
      {"owned_by", owner},
  };
}

// Describes one configured upstream for /stats: its models in configuration order, its URL as
// display_url renders it, and a user_agent left as a default value unless one is configured.
json::Value upstream_entry(const UpstreamConfig& u) {
  json::Array models(u.models.begin(), u.models.end());
  json::Value user_agent;
  if (u.user_agent) user_agent = *u.user_agent;
  // The key itself is never reported, only whether one is configured.
  return json::Object{
      {"has_api_key", u.api_key.has_value()},
      {"models", std::move(models)},
      {"name", u.name},
      {"url", http_client::display_url(u.url)},
      {"user_agent", std::move(user_agent)},
  };
}

// The cache and reasoning counts under their names, with `prefix` ("stream_", "total_" or none)
// before each, as the input and output counts beside them are named. They stay out of every
// total_tokens: those keep adding input and output as reported.
void add_details(json::Object& section, std::string_view prefix, const metrics::DetailTokens& d) {
  section.emplace(std::string(prefix) + "cache_read_tokens", d.cache_read);
  section.emplace(std::string(prefix) + "cache_write_tokens", d.cache_write);
  section.emplace(std::string(prefix) + "reasoning_tokens", d.reasoning);
}

// The local model's counters. total_tokens adds the input and output of both non-streamed and
// streamed calls: 100 in and 20 out non-streamed, with 50 in and 10 out streamed, gives 180.
// Unlike remote_section, no total_ detail members are added.
json::Value llm_section(const metrics::ProxyStats& s) {
  const std::uint64_t total =
      s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens + s.llm_stream_output_tokens;
  json::Object section{
      {"input_tokens", s.llm_input_tokens},
      {"output_tokens", s.llm_output_tokens},
      {"requests", s.llm_requests},
      {"stream_input_tokens", s.llm_stream_input_tokens},
      {"stream_mid_errors", s.llm_stream_mid_errors},
      {"stream_output_tokens", s.llm_stream_output_tokens},
      {"stream_requests", s.llm_stream_requests},
      {"total_tokens", total},
  };
  add_details(section, "", s.llm_details);
  add_details(section, "stream_", s.llm_stream_details);
  return section;
}

// Input and output are each summed across streamed and non-streamed calls. Input 100 plus stream
// input 50 gives total_input_tokens 150; with outputs 20 and 10 giving 30, total_tokens is 180.
json::Value remote_section(const metrics::ProxyStats& s) {
  const std::uint64_t total_input = s.remote_input_tokens + s.remote_stream_input_tokens;
  const std::uint64_t total_output = s.remote_output_tokens + s.remote_stream_output_tokens;
  json::Object section{
      {"bypass_requests", s.remote_bypass_requests},
      {"input_tokens", s.remote_input_tokens},
      {"output_tokens", s.remote_output_tokens},
      {"requests", s.remote_requests},
      {"stream_input_tokens", s.remote_stream_input_tokens},
      {"stream_mid_errors", s.remote_stream_mid_errors},
      {"stream_output_tokens", s.remote_stream_output_tokens},
      {"stream_requests", s.remote_stream_requests},
      {"total_input_tokens", total_input},
      {"total_output_tokens", total_output},
      {"total_tokens", total_input + total_output},
  };
  // A copy, so adding the streamed details leaves s.remote_details unchanged for the unprefixed
  // members.
  metrics::DetailTokens total_details = s.remote_details;
  total_details.add(s.remote_stream_details);
  add_details(section, "", s.remote_details);
  add_details(section, "stream_", s.remote_stream_details);
  add_details(section, "total_", total_details);
  return section;
}

// One entry per model held in the statistics, keyed by name. The streamed path
// (StreamRelay::count) adds to these same entry counters, so total_tokens covers streamed and
// non-streamed tokens alike.
json::Value per_model_section(const metrics::ProxyStats& s) {
  json::Object out;
  for (const auto& [name, m] : s.per_model) {
    json::Object entry{
        {"input_tokens", m.input_tokens},
        {"output_tokens", m.output_tokens},
        {"requests", m.requests},
        {"stream_requests", m.stream_requests},
        {"total_tokens", m.input_tokens + m.output_tokens},
    };
    add_details(entry, "", m.details);
    out.emplace(name, std::move(entry));
  }
  return out;
}

// Each configured client, counted or not yet: its requests and tokens all-time, its tokens on
// today's UTC day and its budget (null: none).
json::Value clients_section(const Config& config, const metrics::ProxyStats& s) {
  // Today is taken from the wall clock as milliseconds since the epoch, and plan::utc_day turns
  // that into a day number.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t today = plan::utc_day(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  json::Object out;
  // Iterates the configuration, not the statistics. A client with no requests yet still appears,
  // and statistics kept under a name that is no longer configured are not shown.
  for (const ClientConfig& client : config.server.clients) {
    metrics::ClientStats c;
    // Where this client has no entry yet, c keeps its default counts.
    if (auto it = s.per_client.find(client.name); it != s.per_client.end()) c = it->second;
    json::Value budget;
    if (client.daily_tokens) budget = *client.daily_tokens;
    out.emplace(client.name, json::Object{
                                 {"daily_tokens", std::move(budget)},
                                 {"input_tokens", c.input_tokens},
                                 {"output_tokens", c.output_tokens},
                                 {"requests", c.requests},
                                 {"today_tokens", c.tokens_on(today)},
                                 {"total_tokens", c.input_tokens + c.output_tokens},
                             });
  }
  return out;
}

}  // namespace

std::string health_body() {
  return json::to_string(json::Object{
      {"service", "korvalin"},
      {"status", "healthy"},
      {"version", std::string(kVersion)},
  });
}

// The set records names already listed. The local model goes in first, so an upstream that also
// names it does not list it again. A name shared by two upstreams goes to the earlier one in
// configuration order.
std::string models_body(const Config& config) {
  std::set<std::string, std::less<>> seen;
  json::Array data;
  seen.insert(config.llm.model);
  data.push_back(model_entry(config.llm.model, "korvalin-local"));
  for (const auto& upstream : config.upstreams) {
    for (const auto& name : upstream.models) {
      if (!seen.insert(name).second) continue;
      data.push_back(model_entry(name, upstream.name));
    }
  }
  return json::to_string(json::Object{{"data", std::move(data)}, {"object", "list"}});
}

// Configuration values such as the guard mode, the enabled flags and the URLs come from
// state.config when the call is made. Every URL passes through display_url before it is reported.
json::Value stats_value(const carry::AppState& state, const metrics::ProxyStats& s, std::uint64_t processed) {
  const Config& config = state.config;
  json::Array upstreams;
  for (const auto& u : config.upstreams) upstreams.push_back(upstream_entry(u));
  json::Object out{
      {"guard", json::Object{
                    {"blocked_requests", s.guard.blocked_requests},
                    {"mode", config.guard.mode},
                    {"redacted_requests", s.guard.redacted_requests},
                    {"secrets_found", s.guard.secrets_found},
                    {"warned_requests", s.guard.warned_requests},
                }},
      {"image_pipeline_enabled", config.image_pipeline.enabled},
      {"llm", llm_section(s)},
      {"local", json::Object{
                    {"input_tokens_estimated", s.local_input_tokens_estimated},
                    {"requests", s.local_requests},
                }},
      {"local_llm", http_client::display_url(config.llm.endpoint)},
      {"per_model", per_model_section(s)},
      {"remote", remote_section(s)},
      {"requests_processed", processed},
      {"tool_execution_enabled", config.tool_execution.enabled},
      {"upstream", http_client::display_url(config.server.upstream_url)},
      {"upstreams", std::move(upstreams)},
  };
  // Only where there are clients: a single user's /stats stays as it was.
  if (!config.server.clients.empty()) out.emplace("clients", clients_section(config, s));
  return out;
}

std::string stats_body(const carry::AppState& state) {
  const std::uint64_t processed = carry::requests_processed(state);
  // Everything taken from the statistics comes from one reading of every worker's.
  return json::to_string(stats_value(state, carry::stats_snapshot(state), processed));
}

// Where no metrics are kept, the response is a bare 404 with no headers and no body.
http::Response metrics_response(const carry::AppState& state) {
  http::Response response;
  if (!state.metrics) {
    response.status = 404;
    return response;
  }
  // These gauges are read at scrape time: the open client connections, and the upstream client's
  // idle and busy connections.
  metrics::ScrapeGauges gauges;
  gauges.client_connections = http::open_connections();
  const http_client::ConnectionCounts upstream = carry::upstream_connections(state);
  gauges.upstream_idle = upstream.idle;
  gauges.upstream_busy = upstream.busy;
  // The content type of the Prometheus text exposition format.
  response.headers.emplace_back("content-type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = metrics::Metrics::scrape(carry::all_metrics(state), gauges);
  return response;
}

}  // namespace korvalin::proxy
