// Loads korvalin's page in Debian's chromium (headless, through puppeteer-core: no browser
// download), waits for a read of the summary to be shown, and prints as JSON what a test needs
// to judge it: every figure marked on the page, the sessions table's text, each request the page
// made, and the script errors. Saves a screenshot.
//
//   node page_check.mjs <page url> <screenshot path>
//
// With KORVALIN_PAGE_CREDENTIALS=user:password the browser answers korvalin's prompt for a client
// key (the key as the password) as a person would.
import puppeteer from "puppeteer-core";

const [url, screenshot] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-default-apps", "--disable-sync"],
});
const out = {requests: [], errors: [], console: []};
try {
  const page = await browser.newPage();
  await page.setViewport({width: 1200, height: 1600});
  const credentials = process.env.KORVALIN_PAGE_CREDENTIALS;
  if (credentials) {
    const at = credentials.indexOf(":");
    await page.authenticate({username: credentials.slice(0, at), password: credentials.slice(at + 1)});
  }
  page.on("request", r => out.requests.push(r.url()));
  page.on("pageerror", e => out.errors.push(String(e)));
  page.on("console", m => { if (m.type() === "error") out.console.push(m.text()); });
  const answer = await page.goto(url, {waitUntil: "load"});
  out.status = answer.status();
  out.csp = answer.headers()["content-security-policy"] || null;
  // The status line names the read once a summary is shown.
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Last read"),
                             {timeout: 10000});
  out.figures = await page.$$eval("[data-figure]", cells => cells.map(c => [c.dataset.figure, c.textContent]));
  out.sessions = await page.$$eval("#sessions tbody tr", rows =>
    rows.map(r => Array.from(r.cells, c => c.textContent)));
  // Elements only the page's own markup and script make: an <img> would mean a session id was
  // taken as HTML.
  out.clients = await page.$$eval("#clients tbody tr", rows =>
    rows.map(r => Array.from(r.cells, c => c.textContent)));
  out.clients_shown = await page.$eval("#clients-section", e => !e.hidden);
  out.images = await page.$$eval("img", e => e.length);
  out.chart_bars = await page.$$eval("#chart-requests rect", e => e.length);
  await page.screenshot({path: screenshot, fullPage: true});
} catch (e) {
  out.errors.push("driver: " + String(e));
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out));
