// First paint of the dashboard in headless Chromium, idle and under request load, beside a
// baseline measured in the same run: a one-line page served by a plain loopback server.
//   node first_paint.mjs --node http://127.0.0.1:5001 --chromium /usr/bin/chromium [--runs 15]
// Each load uses a fresh browser context (no cache). The load is a fixed number of clients
// calling the node's JSON routes back to back until the measurement ends (bounded in count).
import http from "node:http";
import { chromium } from "playwright-core";

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const nodeUrl = opt("node", "http://127.0.0.1:5001");
const runs = Number(opt("runs", "15"));
const kLoadClients = 16;
const kLoadRequestLimit = 200_000;
const kTargetMs = 300;
const kWeightLimit = 100 * 1024;

function baselineServer() {
  const page = "<!DOCTYPE html><title>baseline</title><h1>Tessaly</h1>";
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function firstPaint(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "load", timeout: 60_000 });
  const ms = await page.evaluate(() => new Promise((resolve) => {
    const take = () => {
      const paint = performance.getEntriesByName("first-contentful-paint")[0] ||
                    performance.getEntriesByName("first-paint")[0];
      if (paint) resolve(paint.startTime); else setTimeout(take, 10);
    };
    take();
  }));
  await context.close();
  return ms;
}

async function series(browser, url) {
  const out = [];
  for (let i = 0; i < runs; i++) out.push(await firstPaint(browser, url));
  out.sort((a, b) => a - b);
  return { median: out[Math.floor(out.length / 2)], max: out[out.length - 1] };
}

// Clients that keep the node busy until stopped; returns the number of answers they got.
function startLoad() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: kLoadClients });
  const paths = ["/health", "/status", "/system/info", "/metrics", "/cron", "/tasks"];
  let stop = false, sent = 0, answered = 0;
  const one = () => new Promise((resolve) => {
    const req = http.get(nodeUrl + paths[sent % paths.length], { agent }, (res) => {
      res.resume();
      res.on("end", () => { answered++; resolve(); });
    });
    req.on("error", resolve);
    sent++;
  });
  const client = async () => { while (!stop && sent < kLoadRequestLimit) await one(); };
  const clients = Array.from({ length: kLoadClients }, client);
  return async () => { stop = true; await Promise.all(clients); agent.destroy(); return answered; };
}

const base = await baselineServer();
const browser = await chromium.launch({ executablePath: opt("chromium", "/usr/bin/chromium") });
try {
  const weight = Buffer.byteLength(await (await fetch(nodeUrl + "/")).text());
  const baseUrl = "http://127.0.0.1:" + base.address().port + "/";
  await firstPaint(browser, nodeUrl + "/");  // warm-up: the browser's own start costs
  const idleBase = await series(browser, baseUrl);
  const idle = await series(browser, nodeUrl + "/");
  const stopLoad = startLoad();
  const started = Date.now();
  const loadedBase = await series(browser, baseUrl);
  const loaded = await series(browser, nodeUrl + "/");
  const answered = await stopLoad();
  const rate = Math.round(answered / ((Date.now() - started) / 1000));
  const row = (name, m, b) => console.log(
    `${name.padEnd(26)} median ${m.median.toFixed(1).padStart(7)} ms  max ${m.max.toFixed(1).padStart(7)} ms` +
    `  baseline ${b.median.toFixed(1).padStart(7)} ms  ratio ${(m.median / b.median).toFixed(2)}`);
  console.log(`first paint, ${runs} loads each (target under ${kTargetMs} ms on a loaded node)`);
  row("dashboard, idle node", idle, idleBase);
  row("dashboard, loaded node", loaded, loadedBase);
  console.log(`load: ${kLoadClients} clients, ${rate} answers/s during the loaded series`);
  console.log(`page weight ${weight} bytes (${(weight / 1024).toFixed(1)} KiB, limit ${kWeightLimit / 1024} KiB)` +
    (weight < kWeightLimit ? "" : "  OVER THE LIMIT"));
  if (loaded.median >= kTargetMs) console.log(`loaded first paint is over the ${kTargetMs} ms target`);
} finally {
  await browser.close();
  base.close();
}
