// Helpers of the player tests (run.mjs): the media fixture, the page origin, qkserv
// processes, Chromium with a home of its own, and a page whose DevTools session
// records every exchange. Every wait is bounded; every process started here is
// killed by its own PID.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "..", "..");
const SLACK = process.env.QK_SANITIZED === "1" ? 4 : 1;
const CHROMIUM = process.env.QK_CHROMIUM || "/usr/bin/chromium";
const PROBE_HEADER = "x-player-probe"; // set by pages/player.js on every player request

// ---------------------------------------------------------------- set-up checks

function binaryArg(argv) {
  if (argv.length > 0 && !argv[0].startsWith("-")) return path.resolve(argv[0]);
  return process.env.QKSERV || path.join(ROOT, "build", "qkserv");
}

function onlyArg(argv) {
  const i = argv.indexOf("--only");
  return i >= 0 && argv[i + 1] ? new Set(argv[i + 1].split(",")) : null;
}

function hasCommand(name) {
  return spawnSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" }).status === 0;
}

function missingPrerequisites(bin) {
  const missing = [];
  if (!fs.existsSync(bin)) missing.push(`qkserv binary ${bin}`);
  if (!fs.existsSync(CHROMIUM)) missing.push(`${CHROMIUM} (Debian package chromium)`);
  for (const c of ["ffmpeg", "ffprobe"]) if (!hasCommand(c)) missing.push(`${c} (ffmpeg)`);
  if (!hasCommand("certutil")) missing.push("certutil (libnss3-tools)");
  for (const m of ["playwright-core", "hls.js", "dashjs"]) {
    if (!fs.existsSync(path.join(HERE, "node_modules", m, "package.json"))) {
      missing.push(`node_modules/${m} (npm ci in tests/players)`);
    }
  }
  return missing;
}

// ---------------------------------------------------------------- small helpers

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 120000 * SLACK, ...opts });
  if (r.status !== 0 && !opts.allowFail) {
    throw new Error(`${cmd} ${args.join(" ")}: exit ${r.status}\n${r.stderr}`);
  }
  return r;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(what, fn, ms) {
  const deadline = Date.now() + ms * SLACK;
  for (let i = 0; Date.now() < deadline && i < 100000; i++) {
    if (await fn()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.setTimeout(1000);
    s.once("connect", () => (s.destroy(), resolve(true)));
    s.once("error", () => resolve(false));
    s.once("timeout", () => (s.destroy(), resolve(false)));
  });
}

function check(cond, msg) {
  if (!cond) throw new Error(msg);
}

// ---------------------------------------------------------------- the fixture

// Media made by ffmpeg, once per run (a couple of seconds).
//   clip.mp4   120 s H.264/AAC at a constant 4 Mbit/s (60 MB), a key frame every
//              second, the index first: big enough that Chromium's read-ahead and
//              the socket buffers between it and qkserv (about 20 MB in all) have
//              not reached the middle when it is asked to seek there, so the seek
//              needs a range request from there.
//   clip.vtt   its subtitles.
//   hls/       the first 6 s as HLS, 1 s MPEG-TS segments.
//   hls-br/    the same as one file with byte-range segments (EXT-X-BYTERANGE).
//   dash/      the same as DASH, one file per stream with a segment index
//              (SegmentBase), which dash.js reads by range requests.
function makeMedia(dir) {
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  fs.mkdirSync(dir, { recursive: true });
  const clip = path.join(dir, "clip.mp4");
  run("ffmpeg", [...ff,
    "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=120",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=120",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-g", "30", "-keyint_min", "30", "-sc_threshold", "0",
    "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize", "2M",
    "-x264-params", "nal-hrd=cbr:filler=1",
    "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", clip]);
  fs.writeFileSync(path.join(dir, "clip.vtt"),
    "WEBVTT\n\n00:00:00.000 --> 00:01:00.000\nfirst half\n\n" +
    "00:01:00.000 --> 00:02:00.000\nsecond half\n");
  const short = ["-i", clip, "-t", "6", "-c", "copy"];
  fs.mkdirSync(path.join(dir, "hls"));
  run("ffmpeg", [...ff, ...short, "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
    "-hls_segment_filename", path.join(dir, "hls", "seg%02d.ts"), path.join(dir, "hls", "index.m3u8")]);
  fs.mkdirSync(path.join(dir, "hls-br"));
  run("ffmpeg", [...ff, ...short, "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
    "-hls_flags", "single_file", path.join(dir, "hls-br", "index.m3u8")]);
  fs.mkdirSync(path.join(dir, "dash"));
  run("ffmpeg", [...ff, ...short, "-f", "dash", "-seg_duration", "1", "-single_file", "1",
    "-use_template", "0", "-use_timeline", "0", path.join(dir, "dash", "manifest.mpd")]);
  check(fs.readFileSync(path.join(dir, "hls-br", "index.m3u8"), "utf8").includes("#EXT-X-BYTERANGE"),
        "ffmpeg made no byte-range HLS");
}

// ---------------------------------------------------------------- servers

// The page origin: pages/ and the two player libraries, on its own port.
function startPageServer(port) {
  const files = {
    "/lib/hls.min.js": path.join(HERE, "node_modules", "hls.js", "dist", "hls.min.js"),
    "/lib/dash.all.min.js": path.join(HERE, "node_modules", "dashjs", "dist", "modern", "umd",
                                      "dash.all.min.js"),
    "/player.html": path.join(HERE, "pages", "player.html"),
    "/player.js": path.join(HERE, "pages", "player.js"),
  };
  const types = { ".js": "text/javascript", ".html": "text/html; charset=utf-8" };
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, "http://x").pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)], "Cache-Control": "no-store" });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server)));
}

// Servers still running when this process ends (a failure, the time limit, a
// signal) are killed by their PIDs on the way out. Chromium, started by
// playwright-core over a pipe, ends when that pipe closes.
const running = new Set();
process.on("exit", () => {
  for (const p of running) if (p.exitCode === null) p.kill("SIGKILL");
});

class Qkserv {
  constructor(bin, dir, args = []) {
    this.bin = bin;
    this.dir = dir;
    this.args = args;
    this.stderr = "";
  }

  async start() {
    this.port = await freePort();
    this.proc = spawn(this.bin, ["-port", String(this.port), "-dir", this.dir, ...this.args],
                      { stdio: ["ignore", "ignore", "pipe"] });
    running.add(this.proc);
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((r) => this.proc.once("exit", r));
    await waitFor(`qkserv on port ${this.port}`, async () => {
      check(this.proc.exitCode === null, `qkserv exited: ${this.stderr}`);
      return canConnect(this.port);
    }, 5000);
    return this;
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill("SIGKILL");
      await Promise.race([this.exited, sleep(10000)]);
    }
  }
}

// ---------------------------------------------------------------- the browser

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
];

// Chromium on Linux trusts what the NSS database in $HOME/.pki/nssdb trusts, so each
// browser gets a home of its own: empty, or with the exported certificate added.
function makeHome(dir, certFile) {
  const db = path.join(dir, ".pki", "nssdb");
  fs.mkdirSync(db, { recursive: true });
  run("certutil", ["-d", `sql:${db}`, "-N", "--empty-password"]);
  if (certFile) {
    // A self-signed server certificate: trusted as a peer (P) and as its own issuer (C).
    run("certutil", ["-d", `sql:${db}`, "-A", "-t", "CP,,", "-n", "qkserv-test", "-i", certFile]);
  }
  return dir;
}

async function launchBrowser(chromium, home) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    env: { ...process.env, HOME: home },
    timeout: 30000 * SLACK,
  });
}

// A page with a DevTools session that records every request and response, the
// CORS preflights included, and the protocol each response came over.
async function openPage(context) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const reqs = new Map();
  const entry = (id) => {
    if (!reqs.has(id)) reqs.set(id, { id, headers: {}, respHeaders: {} });
    return reqs.get(id);
  };
  const lower = (h) => Object.fromEntries(Object.entries(h || {}).map(([k, v]) => [k.toLowerCase(), v]));
  cdp.on("Network.requestWillBeSent", (e) => {
    const r = entry(e.requestId);
    r.url = e.request.url;
    r.method = e.request.method;
    r.type = e.type;
    Object.assign(r.headers, lower(e.request.headers));
  });
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => Object.assign(entry(e.requestId).headers, lower(e.headers)));
  cdp.on("Network.responseReceived", (e) => {
    const r = entry(e.requestId);
    r.url = r.url || e.response.url;
    r.status = e.response.status;
    r.protocol = e.response.protocol;
    Object.assign(r.respHeaders, lower(e.response.headers));
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => {
    const r = entry(e.requestId);
    r.status = r.status || e.statusCode;
    Object.assign(r.respHeaders, lower(e.headers));
  });
  cdp.on("Network.loadingFailed", (e) => (entry(e.requestId).failed = e.errorText));
  await cdp.send("Network.enable");
  const logs = [];
  page.on("console", (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => logs.push(`pageerror: ${e.message}`));
  return { page, cdp, reqs, logs, close: () => page.close() };
}

function pageURL(pagePort, params) {
  return `http://127.0.0.1:${pagePort}/player.html?` + new URLSearchParams(params).toString();
}

// Waits until the video has played past `seconds` with no error on the page.
async function waitPlaying(p, seconds, ms = 30000) {
  const deadline = Date.now() + ms * SLACK;
  let s;
  while (Date.now() < deadline) {
    s = await p.page.evaluate(() => ({
      errors: window.qk ? window.qk.errors : ["no player state"],
      events: window.qk ? window.qk.events : [],
      t: document.getElementById("v").currentTime,
      cues: window.qk ? window.qk.cues : null,
    }));
    check(s.errors.length === 0, `player error: ${s.errors.join("; ")}`);
    if (s.events.includes("playing") && s.t > seconds) return s;
    await sleep(100);
  }
  throw new Error(`not playing past ${seconds} s: ${JSON.stringify(s)}\n${p.logs.slice(-10).join("\n")}`);
}

// The recorded exchanges with the server at base (scheme://host:port/).
function exchangesWith(p, base) {
  return [...p.reqs.values()].filter((r) => r.url && r.url.startsWith(base) && r.status);
}

// Every answer from qkserv carries the CORS headers (and, unless -cache, the no-cache
// ones); at least one preflight and, where asked, one 206 to a range request were seen.
function checkExchanges(p, base, { ranges = false, noCache = true, protocol = null, preflight = true } = {}) {
  const ex = exchangesWith(p, base);
  check(ex.length > 0, `no request reached ${base}`);
  for (const r of ex) {
    const what = `${r.method} ${r.url} (${r.status})`;
    check(r.respHeaders["access-control-allow-origin"] === "*", `${what}: no Access-Control-Allow-Origin: *`);
    if (noCache) {
      check(/no-store/.test(r.respHeaders["cache-control"] || ""), `${what}: no Cache-Control: no-store`);
    }
    if (protocol) check(r.protocol === protocol, `${what}: protocol ${r.protocol}, not ${protocol}`);
  }
  const failed = [...p.reqs.values()].filter((r) => r.url && r.url.startsWith(base) && r.failed &&
                                                     r.failed !== "net::ERR_ABORTED");
  check(failed.length === 0, `failed requests: ${failed.map((r) => `${r.url} ${r.failed}`).join(", ")}`);
  const pre = ex.filter((r) => r.method === "OPTIONS");
  check(!preflight || pre.length > 0, `no preflight was seen (requests: ${ex.map((r) => r.method + " " + r.url).join(", ")})`);
  for (const r of pre) {
    check(r.status >= 200 && r.status < 300, `preflight ${r.url}: status ${r.status}`);
    const allow = (r.respHeaders["access-control-allow-headers"] || "").toLowerCase();
    check(allow === "*" || allow.includes(PROBE_HEADER), `preflight ${r.url}: Allow-Headers "${allow}"`);
  }
  const partial = ex.filter((r) => r.status === 206);
  if (ranges) {
    check(partial.length > 0, "no 206 answer to a range request");
    for (const r of partial) {
      check(/^bytes \d+-\d+\/\d+$/.test(r.respHeaders["content-range"] || ""),
            `${r.url}: Content-Range "${r.respHeaders["content-range"]}"`);
    }
  }
  return { count: ex.length, preflights: pre.length, partial: partial.length };
}

export {
  binaryArg, onlyArg, missingPrerequisites, makeMedia, startPageServer, Qkserv, makeHome,
  launchBrowser, openPage, pageURL, waitPlaying, checkExchanges, exchangesWith, run, check,
  sleep, waitFor, freePort, SLACK,
};
