// Drives the dashboard in headless Chromium against a running node, one scenario per call:
//   node dashboard.mjs chat|auth|load|keyaction|authoff|nokey|narrow --node http://127.0.0.1:5001 --chromium /usr/bin/chromium
//        --artifacts DIR --expect-json FILE
// The page is loaded through a loopback proxy that cuts every event-stream answer into small
// pieces written apart, so the page's stream reader sees events split across reads.
// Exit status 0 when every check held; the first failed check is printed and ends the run.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const args = process.argv.slice(2);
const scenario = args[0];
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i > 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const nodeUrl = new URL(opt("node", "http://127.0.0.1:5001"));
const chromiumPath = opt("chromium", "/usr/bin/chromium");
const artifacts = opt("artifacts", ".");
// What the fake model will answer, in order, as the driver scripted it.
const expected = JSON.parse(fs.readFileSync(opt("expect-json"), "utf8"));

const kPieceBytes = 1;
const kPieceGapMs = 2;
const kRunLimitMs = 150_000;

class CheckFailed extends Error {}
function check(cond, what, detail) {
  if (!cond) throw new CheckFailed(what + (detail === undefined ? "" : ": " + JSON.stringify(detail)));
  console.log("ok   " + what);
}

// ---- the re-cutting proxy ----
// Every event-stream body it forwards is recorded whole, for an independent reading of it.
const streams = [];
function startProxy() {
  const server = http.createServer((req, res) => {
    const upstream = http.request({
      host: nodeUrl.hostname, port: nodeUrl.port, method: req.method, path: req.url,
      headers: { ...req.headers, host: nodeUrl.host },
    }, (up) => {
      const isStream = (up.headers["content-type"] || "").startsWith("text/event-stream");
      res.writeHead(up.statusCode, up.headers);
      if (!isStream) { up.pipe(res); return; }
      res.socket.setNoDelay(true);
      res.flushHeaders();
      const record = { bytes: [], pieces: 0, ended: false };
      streams.push(record);
      let queue = Buffer.alloc(0);
      let pumping = false;
      let upstreamEnded = false;
      const pump = () => {
        if (queue.length === 0) {
          pumping = false;
          if (upstreamEnded) { record.ended = true; res.end(); }
          return;
        }
        pumping = true;
        const piece = queue.subarray(0, kPieceBytes);
        queue = queue.subarray(piece.length);
        record.pieces += 1;
        res.write(piece);
        setTimeout(pump, kPieceGapMs);
      };
      up.on("data", (chunk) => {
        record.bytes.push(chunk);
        queue = Buffer.concat([queue, chunk]);
        if (!pumping) pump();
      });
      up.on("end", () => { upstreamEnded = true; if (!pumping) pump(); });
      up.on("error", () => res.destroy());
    });
    upstream.on("error", (e) => { res.writeHead(502); res.end(String(e)); });
    req.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The events of a recorded stream, read by plain splitting (the node writes line feeds only).
function eventsOf(record) {
  const text = Buffer.concat(record.bytes).toString("utf8");
  return text.split("\n\n").filter((block) => block && !block.startsWith(":")).map((block) => {
    let name = "";
    const data = [];
    for (const line of block.split("\n")) {
      if (line.startsWith("event: ")) name = line.slice(7);
      else if (line.startsWith("data: ")) data.push(line.slice(6));
      else if (line === "data:") data.push("");
    }
    return { name, data: data.join("\n") };
  });
}

// Every value the newest answer's text took while it grew, in order.
const kObserveGrowth = () => {
  window.__answerValues = [];
  const watch = () => {
    const log = document.getElementById("chat-log");
    if (!log) return;
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "characterData" && r.target.parentElement?.closest(".msg.assistant")) {
          window.__answerValues.push(r.target.data);
        }
      }
    }).observe(log, { subtree: true, characterData: true, childList: true });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch);
  else watch();
};

async function openPage(browser, base, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  const problems = [];
  // Kept apart: a refused call is logged as a console error too, and some scenarios expect one.
  const consoleErrors = [];
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text() + " " + m.location().url); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => { problems.push("dialog: " + d.message()); d.dismiss(); });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.origin !== base) problems.push("request off the node: " + r.url());
  });
  await page.addInitScript(kObserveGrowth);
  await page.goto(base + "/");
  return { context, page, problems, consoleErrors };
}

async function sendByKeyboard(page, lines) {
  const input = page.locator("#chat-input");
  await input.focus();
  for (let i = 0; i < lines.length; i++) {
    if (i) await page.keyboard.press("Shift+Enter");
    await page.keyboard.type(lines[i]);
  }
  await page.keyboard.press("Enter");
}

async function lastAnswerDone(page) {
  await page.locator("#chat-log .msg.assistant").last().and(page.locator("[data-done=true]")).waitFor();
}

async function chatScenario(browser, base) {
  const { page, problems } = await openPage(browser, base, { width: 360, height: 780 });
  check(await page.title() === "Tessaly", "the node serves the dashboard page");

  // First turn: typed and sent with the keyboard alone.
  await sendByKeyboard(page, ["first line", "second line"]);
  await lastAnswerDone(page);
  const userText = await page.locator("#chat-log .msg.user .text").last().textContent();
  check(userText === "first line\nsecond line", "Shift+Enter adds a line and Enter sends", userText);

  const turn = eventsOf(streams[0]);
  check(streams[0].pieces > turn.length * 2, "the proxy cut the events into pieces", streams[0].pieces);
  const tokens = turn.filter((e) => e.name === "token").map((e) => e.data);
  check(JSON.stringify(tokens) === JSON.stringify(expected[0]), "the node streamed the fake model's pieces", tokens);
  const grown = await page.evaluate(() => window.__answerValues);
  const cumulative = tokens.map((_, i) => tokens.slice(0, i + 1).join(""));
  check(JSON.stringify(grown) === JSON.stringify(cumulative), "the answer grew piece by piece, in order", grown);
  const answer = await page.locator("#chat-log .msg.assistant .text").last().textContent();
  check(answer === expected[0].join(""), "the whole answer is shown", answer);

  const meta = JSON.parse(turn.find((e) => e.name === "meta").data);
  const who = await page.locator("#chat-log .msg.assistant .who").last().textContent();
  check(who.includes("model " + meta.model) && who.includes("task " + meta.task_type), "the meta event's model and task type are shown", who);
  const session = turn.find((e) => e.name === "session").data;
  check(await page.evaluate(() => localStorage.getItem("tessaly.session")) === session, "the session id is kept in localStorage", session);

  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 360, "nothing overflows 360 px", width);
  await page.screenshot({ path: path.join(artifacts, "dashboard-chat.png") });

  // Second turn: the answer holds markup, which must show as text and run nothing.
  await page.selectOption("#chat-task", "coding");
  await sendByKeyboard(page, ["show me markup"]);
  await lastAnswerDone(page);
  const markup = expected[1].join("");
  const shown = await page.locator("#chat-log .msg.assistant .text").last().textContent();
  check(shown === markup, "markup in an answer is shown as its text", shown);
  check(await page.locator("#chat-log img, #chat-log b").count() === 0, "markup in an answer makes no element");
  check(await page.evaluate(() => window.__ran === undefined), "script in an answer does not run");
  const coding = JSON.parse(eventsOf(streams[1]).find((e) => e.name === "meta").data);
  check(coding.task_type === "coding", "the chosen task type reaches the node", coding);

  // Reload: the session's history comes back from the node, still as text.
  await page.reload();
  await page.locator("#chat-log .msg.assistant").nth(1).waitFor();
  const history = await page.locator("#chat-log .msg .text").allTextContents();
  check(JSON.stringify(history) === JSON.stringify(["first line\nsecond line", expected[0].join(""), "show me markup", markup]),
    "after a reload the history is shown in order", history);
  check(await page.locator("#chat-log img, #chat-log b").count() === 0, "history markup makes no element");
  await page.waitForTimeout(300);  // an image error handler would have fired by now
  check(await page.evaluate(() => window.__ran === undefined), "script in the history does not run");

  // Dark and light both keep text readable against its background.
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    const [fg, bg] = await page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return [s.color, s.backgroundColor];
    });
    check(fg !== bg, scheme + " scheme has distinct text and background", [fg, bg]);
  }
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

async function authScenario(browser, base) {
  const { page, problems } = await openPage(browser, base, { width: 1280, height: 900 });

  // Without a key a call is refused and the refusal's own words are shown.
  const refusedAnswer = page.waitForResponse((r) => r.url().endsWith("/chat/stream"));
  await sendByKeyboard(page, ["hello"]);
  const refused = await refusedAnswer;
  const refusal = await refused.json();
  check(refused.status() === 401, "a call without a key is refused with 401", refused.status());
  await page.locator("#chat-notice").filter({ hasText: refusal.message }).waitFor();
  const notice = await page.locator("#chat-notice").textContent();
  check(notice.includes("401") && notice.includes(refusal.message), "the refusal is shown in plain words", notice);

  // The first key is registered without a key, then listed with it.
  await page.locator("#tabs [data-view=keys]").click();
  await page.fill("#register-name", "ci");
  await page.press("#register-name", "Enter");
  await page.locator("#new-key-row:not([hidden])").waitFor();
  const key = await page.locator("#new-key").textContent();
  check(/^qv_[0-9a-f]+$/.test(key), "a key is registered while the node holds none", key);
  await page.locator("#new-key-use").click();
  check(await page.evaluate(() => sessionStorage.getItem("tessaly.apiKey")) === key, "the key is kept in sessionStorage");
  const row = page.locator("#keys-list tr").filter({ hasText: "ci" });
  await row.waitFor();
  const listed = await row.locator("code").textContent();
  check(listed === key.slice(0, 10) + "...", "the key list shows the new key's preview", listed);
  await page.screenshot({ path: path.join(artifacts, "dashboard-keys.png") });

  // With the key, a mission is planned and appears among the tasks.
  await page.locator("#tabs [data-view=missions]").click();
  await page.fill("#mission-prompt", "index the archive");
  await page.press("#mission-prompt", "Enter");
  await page.locator("#missions-info").filter({ hasText: "Plan formulated" }).waitFor();
  await page.locator("#pending-list tr").filter({ hasText: "index the archive" }).waitFor();
  await page.locator("#recent-list tr").filter({ hasText: "index the archive" }).waitFor();
  check(true, "a mission run shows in the pending and recent task lists");

  // And the chat that was refused now streams, with the key on the call.
  await page.locator("#tabs [data-view=chat]").click();
  await sendByKeyboard(page, ["hello again"]);
  await lastAnswerDone(page);
  const answer = await page.locator("#chat-log .msg.assistant .text").last().textContent();
  check(answer === expected[0].join(""), "with the key the chat answers", answer);
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

// ---- one page point each; the C++ side says whether the node runs with auth ----

// A plain load, the icon included, leaves nothing in the browser console.
async function loadScenario(browser, base) {
  const { page, problems, consoleErrors } = await openPage(browser, base, { width: 1280, height: 900 });
  await page.waitForLoadState("networkidle");
  await page.locator("#node-state.up").waitFor();
  check(consoleErrors.length === 0, "loading the page logs no console error", consoleErrors);
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

// The key's action row stays out of sight until a key has been registered. Auth is on.
async function keyActionScenario(browser, base) {
  const { page, problems } = await openPage(browser, base, { width: 1280, height: 900 });
  await page.locator("#tabs [data-view=keys]").click();
  await page.locator("#keys-notice, #keys-state").filter({ hasText: /\S/ }).first().waitFor();
  check(!(await page.locator("#new-key-use").isVisible()), "no key action is shown before a key exists");
  await page.fill("#register-name", "first");
  await page.press("#register-name", "Enter");
  await page.locator("#new-key-use").waitFor({ state: "visible" });
  check(/^qv_/.test(await page.locator("#new-key").textContent()), "the action is shown with the registered key");
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

// With auth off the keys view states so, in the neutral style rather than as an error.
async function authOffScenario(browser, base) {
  const { page, problems } = await openPage(browser, base, { width: 1280, height: 900 });
  await page.locator("#tabs [data-view=keys]").click();
  const state = page.locator("#view-keys").getByText("Auth is disabled");
  await state.first().waitFor();
  const styles = await state.evaluateAll((nodes) => nodes.map((n) => {
    const box = n.closest(".notice, .info, [role=alert]") || n;
    return { cls: box.className, role: box.getAttribute("role"), color: getComputedStyle(box).color };
  }));
  const errorColor = await page.evaluate(() => {
    const probe = document.createElement("div");
    probe.className = "notice";
    probe.textContent = "x";
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  check(styles.every((s) => s.role !== "alert" && s.color !== errorColor), "auth off is shown as a state, not an error", styles);
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

// With auth on and no key in the tab, the keys view points at the register form, which works
// without a key while the node holds none, instead of only at the key field. Auth is on.
async function noKeyScenario(browser, base) {
  const { page, problems } = await openPage(browser, base, { width: 1280, height: 900 });
  await page.locator("#tabs [data-view=keys]").click();
  await page.locator("#keys-notice, #keys-state").filter({ hasText: /\S/ }).first().waitFor();
  const said = await page.locator("#view-keys").innerText();
  check(!said.includes("Enter a valid API key at the top of the page"), "the keys view does not ask for a key first", said);
  check(/form below registers the first/.test(said) && /holds no key/.test(said), "the keys view says the form registers the first key while the node holds none", said);
  await page.fill("#register-name", "first");
  await page.press("#register-name", "Enter");
  await page.locator("#new-key-row:not([hidden])").waitFor();
  check(/^qv_/.test(await page.locator("#new-key").textContent()), "the form registers the first key as said");
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

// At phone width every column can be seen without a hidden sideways scroll.
async function narrowScenario(browser, base) {
  const width = 375;
  const { page, problems } = await openPage(browser, base, { width, height: 780 });
  await page.locator("#tabs [data-view=models]").click();
  await page.locator("#models-list button").first().waitFor();
  await page.locator("#endpoints-list tr td:not([colspan])").first().waitFor();
  // The boxes of every "Make default" button and of every cell under a Latency heading.
  const boxes = await page.evaluate(() => {
    const out = [];
    for (const table of document.querySelectorAll("#view-models table")) {
      const heads = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
      const column = heads.indexOf("Latency");
      for (const row of table.querySelectorAll("tbody tr")) {
        const cell = row.children[column];
        if (cell && !cell.hasAttribute("colspan")) out.push({ what: "latency " + cell.textContent, box: cell.getBoundingClientRect().toJSON() });
      }
    }
    for (const b of document.querySelectorAll("#models-list button")) out.push({ what: b.textContent, box: b.getBoundingClientRect().toJSON() });
    return out;
  });
  check(boxes.filter((b) => b.what === "Make default").length > 0 && boxes.some((b) => b.what.startsWith("latency")), "the models view has its buttons and latency cells", boxes);
  const off = boxes.filter((b) => b.box.width === 0 || b.box.left < 0 || b.box.right > width)
    .map((b) => b.what + " at x " + Math.round(b.box.left) + ".." + Math.round(b.box.right));
  check(off.length === 0, "at 375 px every Make default button and latency cell is on screen", off);
  const hidden = await page.evaluate(() => [...document.querySelectorAll(".table-wrap")]
    .filter((w) => w.offsetParent && w.scrollWidth > w.clientWidth).map((w) => w.querySelector("tbody").id));
  check(hidden.length === 0, "no table hides columns behind a sideways scroll", hidden);
  const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  check(pageWidth <= width, "nothing overflows 375 px", pageWidth);
  await page.screenshot({ path: path.join(artifacts, "dashboard-narrow.png"), fullPage: true });
  check(problems.length === 0, "no page error, dialog or foreign request", problems);
}

const scenarios = {
  chat: chatScenario, auth: authScenario, load: loadScenario, keyaction: keyActionScenario,
  authoff: authOffScenario, nokey: noKeyScenario, narrow: narrowScenario,
};

// The node logs its start line just before it binds: wait (bounded) until it answers.
async function nodeAnswers() {
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(new URL("/health", nodeUrl))).ok) return;
    } catch { /* not bound yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new CheckFailed("the node does not answer GET /health");
}

const limit = setTimeout(() => { console.error("FAIL the scenario ran out of time"); process.exit(1); }, kRunLimitMs);
let browser, proxy, status = 1;
try {
  await nodeAnswers();
  proxy = await startProxy();
  const base = "http://127.0.0.1:" + proxy.address().port;
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--disable-gpu", "--no-first-run"] });
  if (!Object.hasOwn(scenarios, scenario)) throw new CheckFailed("unknown scenario " + scenario);
  await scenarios[scenario](browser, base);
  status = 0;
} catch (e) {
  console.error("FAIL " + (e instanceof CheckFailed ? e.message : e.stack || e));
} finally {
  if (browser) await browser.close().catch(() => {});
  if (proxy) { proxy.closeAllConnections?.(); proxy.close(); }
  clearTimeout(limit);
}
process.exit(status);
