#include "main/run_server.h"

#include <boost/asio/io_context.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <vector>

#include "http/bind_address.h"
#include "http/host_check.h"
#include "http/listener.h"
#include "http_client/client.h"
#include "log/log.h"
#include "main/stop_signals.h"
#include "main/stopper.h"
#include "carry/app_state.h"
#include "config/guard_settings.h"
#include "guard/guard.h"
#include "proxy/own_address.h"
#include "proxy/dispatch.h"
#include "proxy/via.h"
#include "proxy/via_client.h"
#include "util/os_error.h"

namespace korvalin {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

IoError io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return IoError{ec.value(), os_error_text(ec.value())};
  }
  return IoError{0, ec.message()};
}

// One worker per processor this process may run on (its affinity mask, which taskset and
// container limits narrow), not per processor of the machine.
unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The ceiling all whole answers in flight share: http_client::kWholeBodiesCeilingBytes, unless
// the environment names a smaller or larger one in bytes. That variable is a test hook, so that
// a test of the ceiling need not fill 256 MiB; it is no setting.
std::size_t whole_answers_ceiling() {
  constexpr const char* kVariable = "KORVALIN_WHOLE_ANSWERS_CEILING_BYTES";
  const char* text = std::getenv(kVariable);
  if (text == nullptr || *text == '\0') return http_client::kWholeBodiesCeilingBytes;
  std::size_t bytes = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, bytes);
  if (ec != std::errc() || stop != end || bytes == 0) {
    log::warn(log::kServer, "{} is not a positive number of bytes; whole answers share {} bytes", kVariable,
              http_client::kWholeBodiesCeilingBytes);
    return http_client::kWholeBodiesCeilingBytes;
  }
  return bytes;
}

// Every proxied call holds a client connection and an upstream connection; the usual soft limit
// of 1024 descriptors would cap the proxy at a few hundred concurrent streams. Raise it to the
// hard limit, as servers commonly do.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// One event loop on one thread, with what is its own: its listening socket, its connections,
// its upstream client (pool and deadlines) and its shard of the counters. Every step of a
// request runs here; other threads only post to it (the stop, the reads of the counters).
struct Worker {
  // One thread runs it: the reactor's per-socket locks are left out (posts from other threads
  // stay safe: the scheduler keeps its lock). Declared first, so it is destroyed last.
  net::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::shared_ptr<carry::AppState> state;
  std::shared_ptr<http::Listener> listener;
};

// Runs every worker's loop on a thread of its own, the first on this one, until all stop.
// Returns the text of an exception that escaped, if one did; it stops every worker.
std::optional<std::string> run_workers(std::vector<std::unique_ptr<Worker>>& workers) {
  std::mutex mutex;
  std::optional<std::string> failure;
  auto work = [&](net::io_context& io) {
    try {
      io.run();
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      if (!failure) failure = e.what();
      for (auto& w : workers) w->io.stop();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) threads.emplace_back(work, std::ref(workers[i]->io));
  work(workers.front()->io);
  for (auto& t : threads) t.join();
  return failure;
}

// Which pages may spend configured keys and which Host names are served, in one line.
std::string boundary_line(const Config& config) {
  const ServerConfig& server = config.server;
  std::string hosts;
  if (server.allowed_hosts) {
    hosts = "loopback names";
    for (const std::string& h : *server.allowed_hosts) hosts += ", " + h;
  } else if (http::is_loopback_host(server.bind)) {
    hosts = "loopback names";
  } else {
    hosts = "any (not bound to a loopback address)";
  }
  return fmt::format("Allowed origins for configured keys and the local model: {}; allowed hosts: {}",
                     server.allowed_origins.empty() ? std::string("none") : fmt::format("{}", fmt::join(server.allowed_origins, ", ")),
                     hosts);
}

// A proxy on a network address that holds keys and lets anyone in spends those keys for whoever
// reaches it: said once, loudly, with the fix. Nothing for a loopback bind, for client keys, or
// for a configuration that holds no key.
std::optional<std::string> open_keys_warning(const Config& config) {
  if (!config.server.clients.empty() || http::is_loopback_host(config.server.bind)) return std::nullopt;
  std::size_t keyed = 0;
  for (const UpstreamConfig& upstream : config.upstreams) keyed += upstream.api_key.has_value() ? 1 : 0;
  if (keyed == 0) return std::nullopt;
  return fmt::format(
      "Bound to {}, not a loopback address, with {} configured upstream key(s) and no server.clients: anyone who "
      "can reach this address can spend those keys. Add server.clients (a key per team member, see docs/team.md) "
      "or bind to 127.0.0.1",
      config.server.bind, keyed);
}

}  // namespace

namespace {

// The secret guard of the configuration. Its rules' second-stage databases are compiled on a
// background thread, so that no request waits for them on a rule's first hit.
Result<std::shared_ptr<const guard::Guard>, std::string> build_guard(const Config& config) {
  auto built = guard::Guard::build(guard_settings(config));
  if (!built) return Err{"guard: " + built.error()};
  auto guard = std::make_shared<const guard::Guard>(std::move(built).value());
  log::info(log::kGuard, "Secret guard: mode={} rules={}", guard::mode_name(guard->mode()), guard->rule_count());
  if (guard->mode() != guard::Mode::Off) std::thread([guard] { guard->prepare(); }).detach();
  return guard;
}

}  // namespace

Result<void, AppError> run_server(Config config) {
  auto address = http::parse_bind_address(config.server.bind);
  if (!address) {
    return Err{AppError::from_config(ConfigError::validation("Invalid bind address: " + address.error()))};
  }
  if (auto own = proxy::refuse_calls_to_self(config, *address); !own) {
    return Err{AppError::from_config(std::move(own).error())};
  }

  raise_open_file_limit();
  const unsigned count = config.server.workers.value_or(worker_count());

  http_client::Settings settings;
  settings.total_timeout_secs = config.server.upstream_timeout_secs;
  // Shared by every worker: the ceiling of whole answers, the guard and the name in via.
  auto whole_answers = std::make_shared<MemoryCeiling>(whole_answers_ceiling());
  settings.whole_bodies = whole_answers;
  auto guard = build_guard(config);
  if (!guard) return Err{AppError::from_config(ConfigError::validation(guard.error()))};
  const std::string via_name = proxy::make_via_name();
  std::shared_ptr<const plan::ClientKeys> clients;
  if (!config.server.clients.empty()) clients = std::make_shared<const plan::ClientKeys>(config.server.clients);

  std::vector<std::unique_ptr<Worker>> workers;
  auto shards = std::make_shared<std::vector<carry::StatsShard>>();
  // Each worker's client must go before its own runtime, on every way out: the other workers'
  // states let go of it first (this is destroyed before the workers).
  struct ReleaseShards {
    std::shared_ptr<std::vector<carry::StatsShard>> shards;
    ~ReleaseShards() { shards->clear(); }
  } release_shards{shards};
  for (unsigned i = 0; i < count; ++i) {
    auto& worker = workers.emplace_back(std::make_unique<Worker>());
    auto state = std::make_shared<carry::AppState>();
    state->config = config;
    state->whole_answers = whole_answers;
    auto client = http_client::make_client(worker->io, settings);
    if (!client) return Err{AppError::from_config(ConfigError::validation(client.error()))};
    state->via_name = via_name;
    state->upstream_client = proxy::with_via(std::move(client.value()), proxy::via_entry(via_name));
    state->requests_processed = std::make_shared<carry::Locked<std::uint64_t>>();
    state->stats = std::make_shared<carry::Locked<metrics::ProxyStats>>();
    state->metrics = std::make_shared<metrics::Metrics>(config);
    state->io = &worker->io;
    state->guard = guard.value();
    state->clients = clients;
    if (count > 1) state->all_workers = shards;
    shards->push_back({state->requests_processed, state->stats, state->upstream_client, state->metrics});
    worker->state = std::move(state);
  }

  log::info(log::kServer, "Starting KORVALIN proxy server on {}", address->to_string());

  // Every worker listens on the same address, once a plain bind found it free; with port 0, on
  // the port that bind was given.
  http::BindAddress bound = *address;
  auto port = http::claim_address(bound);
  if (!port) return Err{AppError::from_io(io_error(port.error()))};
  bound.port = *port;
  for (auto& worker : workers) {
    auto app = std::make_shared<const http::Handler>(proxy::make_app(worker->state));
    worker->listener = std::make_shared<http::Listener>(worker->io, std::move(app));
    if (auto opened = worker->listener->open(bound); !opened) {
      return Err{AppError::from_io(io_error(opened.error()))};
    }
    bound.port = worker->listener->port();
  }
  auto signal_pipe = install_stop_signals();
  if (!signal_pipe) return Err{AppError::from_io(IoError{signal_pipe.error(), os_error_text(signal_pipe.error())})};
  std::vector<Stopper::Worker> stoppable;
  for (auto& worker : workers) stoppable.push_back({&worker->io, worker->listener});
  Stopper stopper(workers.front()->io, std::move(stoppable), std::chrono::seconds(config.server.shutdown_grace_secs));
  stopper.watch(*signal_pipe);

  log::info(log::kMain, "{}", boundary_line(config));
  if (auto warning = open_keys_warning(config)) log::warn(log::kMain, "{}", *warning);
  if (clients) {
    log::info(log::kMain, "Client keys: {} client(s); service routes {}", clients->clients().size(),
              config.server.open_service_routes ? "open" : "need a client key");
  }
  for (auto& worker : workers) worker->listener->accept();

  auto failure = run_workers(workers);
  // Calls cut off by the stop still hold their upstream connections; closing those lets the
  // runtimes free everything as they go.
  for (auto& worker : workers) worker->state->upstream_client->shut_down();
  if (!failure && stopper.requested()) {
    log::info(log::kServer, "Stopped");
    return {};
  }
  return Err{AppError::from_io(IoError{0, "Server error: " + failure.value_or("the runtime stopped")})};
}

}  // namespace korvalin
