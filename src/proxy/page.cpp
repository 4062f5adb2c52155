/*
 * Serves the statistics page as one fixed HTML document assembled from five constant parts. Its
 * one style sheet and one script are hashed with SHA-256 through OpenSSL and named in a
 * content-security-policy, so the browser applies those two texts and nothing placed beside them.
 * The script polls /stats/summary every three seconds and fills the page's tables and bar charts
 * from the JSON it receives. The document and its policy are built on the first request and reused
 * for each later one.
 */
#include "proxy/page.h"

#include <openssl/evp.h>

#include <string_view>

namespace korvalin::proxy {

namespace {

// The page in five parts: its one style sheet and its one script stand apart, so that the
// content-security-policy can name each by its hash and nothing else may run or style the page.
constexpr std::string_view kBeforeStyle = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>korvalin</title>
<link rel="icon" href="data:,">
<style>)html";

// Hashed byte for byte, leading and trailing line ends included, into style-src at run time from
// this same constant, so an edit here changes the hash with it.
constexpr std::string_view kStyle = R"html(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.3em;margin:0 0 .2em}h2{font-size:1.05em;margin:1.4em 0 .4em}
section{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.6em 1em;margin:.8em 0}
table{border-collapse:collapse}td,th{padding:.15em .7em;text-align:right;border-bottom:1px solid #eee}
th:first-child,td:first-child{text-align:left}.note{color:#666;font-size:.9em}
.grid{display:flex;flex-wrap:wrap;gap:1em}.grid section{flex:1 1 22em}
.est{color:#8a5a00}svg{background:#fcfcfc;border:1px solid #eee}.err{color:#a00}
)html";

// The static layout: each table's tbody starts empty and is filled by id from the script, so
// renaming an id here means renaming it in kScript. The clients section starts hidden and is shown
// only when /stats reports clients.
constexpr std::string_view kBeforeScript = R"html(</style>
</head>
<body>
<h1>korvalin</h1>
<div class="note">Updated every 3 seconds. <span id="status">Loading&#8230;</span></div>
<div class="grid">
<section><h2>Requests and tokens</h2>
<table id="totals"><thead><tr><th></th><th>today, local</th><th>today, remote</th><th>all time, local</th><th>all time, remote</th></tr></thead><tbody></tbody></table>
<p class="note">All-time figures are those of /stats (a request counts once it is answered with usage or streamed); today counts every request handled since local midnight.</p></section>
<section><h2>Kept local</h2><table id="kept"><tbody></tbody></table></section>
<section><h2>Spend <span class="est">(estimate)</span></h2><table id="spend"><tbody></tbody></table>
<p class="note est" id="pricing-note"></p></section>
<section><h2>Speed</h2><table id="timings"><thead><tr><th></th><th>count</th><th>p50</th><th>p95</th></tr></thead><tbody></tbody></table>
<p class="note">From the histograms of /metrics, by bucket.</p></section>
</div>
<div class="grid">
<section><h2>Errors</h2><table id="failures"><tbody></tbody></table></section>
<section><h2>Secret guard</h2><table id="guard"><tbody></tbody></table></section>
</div>
<section><h2>Last hour</h2>
<h3>Requests per minute</h3><svg id="chart-requests" width="600" height="90" role="img" aria-label="requests per minute"></svg>
<h3>Tokens per minute</h3><svg id="chart-tokens" width="600" height="90" role="img" aria-label="tokens per minute"></svg>
<details><summary>As a table</summary><table id="hour"><thead><tr><th>minute</th><th>local requests</th><th>remote requests</th><th>tokens</th></tr></thead><tbody></tbody></table></details>
</section>
<section><h2>Sessions</h2><table id="sessions"><thead><tr><th>session</th><th>requests</th><th>local</th><th>input</th><th>output</th><th>cache read</th><th>cache write</th><th>cost <span class="est">(estimate)</span></th><th>last activity</th></tr></thead><tbody></tbody></table></section>
<section><h2>Models</h2><table id="models"><thead><tr><th>model</th><th>requests</th><th>streams</th><th>input</th><th>output</th><th>cache read</th><th>cache write</th></tr></thead><tbody></tbody></table></section>
<section id="clients-section" hidden><h2>Clients</h2><table id="clients"><thead><tr><th>client</th><th>requests</th><th>input</th><th>output</th><th>today (UTC)</th><th>daily budget</th></tr></thead><tbody></tbody></table>
<p class="note">The members of server.clients, by their keys, as /stats counts them; counts and budgets are this instance's own.</p></section>
<script>)html";

// fill empties a table's tbody and rebuilds it, putting the first cell of each row in a th and
// setting every value through textContent, so no figure becomes markup. bars scales values against
// the largest, which is at least 1, into 80 pixels: with 60 values and a maximum of 20, a value of
// 5 gives a bar 20 high at y 65, 8 wide in a 10-pixel column. The all-time local totals add the
// stream counts to the others. A failed poll keeps the previous figures and shows the error in the
// status line.
constexpr std::string_view kScript = R"html(
"use strict";
const fmt = n => (n === null || n === undefined) ? "\u2013" : Number(n).toLocaleString("en-US");
const usd = n => "$" + Number(n).toFixed(4);
const secs = n => (n === null || n === undefined) ? "\u2013" : (n < 1 ? (n * 1000).toFixed(0) + " ms" : n.toFixed(2) + " s");
function fill(id, rows) {
  const table = document.getElementById(id);
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement("tr");
    row.cells.forEach((value, i) => {
      const cell = document.createElement(i === 0 ? "th" : "td");
      cell.textContent = value;
      if (row.keys && row.keys[i]) cell.dataset.figure = row.keys[i];
      tr.append(cell);
    });
    body.append(tr);
  }
}
function bars(id, values, colour) {
  const svg = document.getElementById(id);
  const ns = "http://www.w3.org/2000/svg";
  svg.replaceChildren();
  const max = Math.max(1, ...values);
  const w = 600 / values.length;
  values.forEach((v, i) => {
    const r = document.createElementNS(ns, "rect");
    const h = Math.round(80 * v / max);
    r.setAttribute("x", String(i * w + 1));
    r.setAttribute("y", String(85 - h));
    r.setAttribute("width", String(Math.max(1, w - 2)));
    r.setAttribute("height", String(h));
    r.setAttribute("fill", colour);
    const t = document.createElementNS(ns, "title");
    t.textContent = fmt(v);
    r.append(t);
    svg.append(r);
  });
}
function render(d) {
  const s = d.stats, r = s.remote, l = s.llm, t = d.today;
  const atLocal = {requests: l.requests + l.stream_requests, input: l.input_tokens + l.stream_input_tokens,
    output: l.output_tokens + l.stream_output_tokens, read: l.cache_read_tokens + l.stream_cache_read_tokens,
    write: l.cache_write_tokens + l.stream_cache_write_tokens};
  const atRemote = {requests: r.requests + r.stream_requests + r.bypass_requests, input: r.total_input_tokens,
    output: r.total_output_tokens, read: r.total_cache_read_tokens, write: r.total_cache_write_tokens};
  const line = (name, key, tl, tr, al, ar) => ({cells: [name, fmt(tl), fmt(tr), fmt(al), fmt(ar)],
    keys: [null, "today.local." + key, "today.remote." + key, "all_time.local." + key, "all_time.remote." + key]});
  fill("totals", [
    line("requests", "requests", t.local.requests, t.remote.requests, atLocal.requests, atRemote.requests),
    line("input tokens", "input", t.local.input_tokens, t.remote.input_tokens, atLocal.input, atRemote.input),
    line("output tokens", "output", t.local.output_tokens, t.remote.output_tokens, atLocal.output, atRemote.output),
    line("cache reads", "cache_read", t.local.cache_read_tokens, t.remote.cache_read_tokens, atLocal.read, atRemote.read),
    line("cache writes", "cache_write", t.local.cache_write_tokens, t.remote.cache_write_tokens, atLocal.write, atRemote.write),
  ]);
  const priced = d.pricing_configured;
  fill("kept", [
    {cells: ["requests answered locally today", fmt(t.local.requests)]},
    {cells: ["tokens kept on this machine today", fmt(t.local.input_tokens + t.local.output_tokens)]},
    {cells: ["would have cost remotely today", priced ? usd(t.kept_local_cost) : "no prices configured"]},
    {cells: ["would have cost remotely, all time", priced ? usd(d.all_time.kept_local_cost) : "no prices configured"]},
  ]);
  fill("spend", priced ? [
    {cells: ["remote today", usd(t.remote_cost)]},
    {cells: ["remote, all time", usd(d.all_time.remote_cost)]},
    {cells: ["requests without a price", fmt(d.all_time.unpriced_requests)]},
  ] : [{cells: ["no pricing section configured", ""]}]);
  document.getElementById("pricing-note").textContent =
    "Estimated from the pricing section of the configuration; not a bill.";
  const tm = d.timings, rows = [];
  for (const route of ["local", "remote"]) {
    for (const [kind, name] of [["ttfb", "time to first token"], ["duration", "duration"]]) {
      const q = tm[route] && tm[route][kind];
      if (q) rows.push({cells: [route + ", " + name, fmt(q.count), secs(q.p50_seconds), secs(q.p95_seconds)]});
    }
  }
  fill("timings", rows);
  fill("failures", [
    ...Object.entries(d.failures).map(([k, v]) => ({cells: [k, fmt(v)]})),
    {cells: ["fallbacks to remote (local model without room)", fmt(d.fallbacks)]},
    {cells: ["remote streams broken", fmt(r.stream_mid_errors)]},
    {cells: ["local streams broken", fmt(l.stream_mid_errors)]},
  ]);
  const g = s.guard;
  fill("guard", [
    {cells: ["mode", g.mode]}, {cells: ["redacted requests", fmt(g.redacted_requests)]},
    {cells: ["blocked requests", fmt(g.blocked_requests)]}, {cells: ["warned requests", fmt(g.warned_requests)]},
    ...Object.entries(d.guard_rules).map(([k, v]) => ({cells: ["rule " + k, fmt(v)]})),
  ]);
  const hour = d.last_hour;
  bars("chart-requests", hour.map(m => m.local_requests + m.remote_requests), "#4a7bd0");
  bars("chart-tokens", hour.map(m => m.tokens), "#3a9a5a");
  fill("hour", hour.filter(m => m.local_requests + m.remote_requests > 0).map(m => ({cells: [
    new Date(m.minute_unix_ms).toLocaleTimeString(), fmt(m.local_requests), fmt(m.remote_requests), fmt(m.tokens)]})));
  fill("sessions", d.sessions.map(e => ({cells: [e.id, fmt(e.requests), fmt(e.local_requests), fmt(e.input_tokens),
    fmt(e.output_tokens), fmt(e.cache_read_tokens), fmt(e.cache_write_tokens),
    priced ? usd(e.estimated_cost) + (e.cost_incomplete ? " +?" : "") : "\u2013",
    new Date(e.last_unix_ms).toLocaleString()],
    keys: [null, "session.requests", null, "session.input", "session.output"]})));
  fill("models", Object.entries(s.per_model).map(([k, m]) => ({cells: [k, fmt(m.requests), fmt(m.stream_requests),
    fmt(m.input_tokens), fmt(m.output_tokens), fmt(m.cache_read_tokens), fmt(m.cache_write_tokens)]})));
  const clients = Object.entries(s.clients || {});
  document.getElementById("clients-section").hidden = clients.length === 0;
  fill("clients", clients.map(([k, c]) => ({cells: [k, fmt(c.requests), fmt(c.input_tokens), fmt(c.output_tokens),
    fmt(c.today_tokens), c.daily_tokens === null ? "none" : fmt(c.daily_tokens)],
    keys: [null, "client.requests", "client.input", "client.output", "client.today"]})));
  document.getElementById("status").textContent = "Last read " + new Date(d.now_unix_ms).toLocaleTimeString() + ".";
}
async function poll() {
  try {
    const answer = await fetch("/stats/summary", {cache: "no-store"});
    if (!answer.ok) throw new Error("status " + answer.status);
    render(await answer.json());
  } catch (e) {
    const status = document.getElementById("status");
    status.textContent = "Could not read /stats/summary: " + e.message;
    status.className = "err";
  }
}
poll();
setInterval(poll, 3000);
)html";

// Kept apart from kScript so that the script's hash covers the script text alone.
constexpr std::string_view kAfterScript = R"html(</script>
</body>
</html>
)html";

// "'sha256-...'": a CSP source matching exactly this inline text.
std::string csp_hash(std::string_view text) {
  // Large enough for any digest OpenSSL produces; SHA-256 fills 32 bytes of it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // size receives the digest length, 32 for SHA-256, and that length sets how much is encoded
  // below.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 needs four characters for each started group of three bytes, plus the NUL that
  // EVP_EncodeBlock writes: a 32-byte digest takes 44 characters including padding.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  // The returned length leaves out the NUL, 44 for a 32-byte digest, so the string below takes
  // exactly the encoded text.
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

// The finished document and the policy naming its two hashes, built together so that they always
// match.
struct Page {
  std::string html;
  std::string policy;
};

// A function-local static: the language has it initialized once, even when first calls come at the
// same time, and each later call returns the same object.
const Page& page() {
  static const Page built = [] {
    Page p;
    // The hashed texts sit exactly between the style and script tags of the neighbouring parts, so
    // the browser hashes the same bytes that csp_hash did.
    p.html.append(kBeforeStyle).append(kStyle).append(kBeforeScript).append(kScript).append(kAfterScript);
    // Nothing from another host, no plugin, no frame, no form: the script may read this proxy's
    // summary and nothing else. The one image is the empty icon, so the browser asks for none.
    p.policy = "default-src 'none'; script-src " + csp_hash(kScript) + "; style-src " + csp_hash(kStyle) +
               "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return p;
  }();
  return built;
}

}  // namespace

// Each call wraps the cached page in a fresh response, with headers that stop the browser from
// sniffing the type, sending a referrer or storing the page.
http::Response page_response() {
  const Page& p = page();
  http::Response response;
  response.headers.emplace_back("content-type", "text/html; charset=utf-8");
  // The policy built alongside the HTML, so its hashes name the very texts sent in this body.
  response.headers.emplace_back("content-security-policy", p.policy);
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.headers.emplace_back("referrer-policy", "no-referrer");
  response.headers.emplace_back("cache-control", "no-store");
  // A copy of the cached HTML goes into the response, and the static stays intact for the next
  // request.
  response.body = p.html;
  return response;
}

}  // namespace korvalin::proxy
