// Real players against qkserv: hls.js, dash.js and <video> in headless Chromium,
// and ffmpeg/ffprobe, over HTTP and over HTTPS trusted through the exported
// certificate. The page comes from a second origin (a small server of this script
// on another port), so every request to qkserv is cross-origin, as in real use.
//
//   node tests/players/run.mjs [qkserv-binary] [--only case,case]
//
// The binary is the first argument, else $QKSERV, else build/qkserv (as for the
// Python black-box tests). Needs Debian's chromium, ffmpeg and libnss3-tools and
// `npm ci` in tests/players (`scripts/setup.sh --test` does all of it); without
// them it exits 77 (skipped), or 1 when QK_PLAYERS_REQUIRED=1. Sanitizer builds
// (QK_SANITIZED=1) get longer waits.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  binaryArg, onlyArg, missingPrerequisites, makeMedia, startPageServer, Qkserv, makeHome,
  launchBrowser, openPage, pageURL, waitPlaying, checkExchanges, exchangesWith, run, check,
  sleep, waitFor, freePort, SLACK,
} from "./lib.mjs";

const argv = process.argv.slice(2);
const BIN = binaryArg(argv);
const ONLY = onlyArg(argv);

const missing = missingPrerequisites(BIN);
if (missing.length > 0) {
  console.log(`players: missing ${missing.join(", ")}`);
  process.exit(process.env.QK_PLAYERS_REQUIRED === "1" ? 1 : 77);
}
const { chromium } = await import("playwright-core");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "qk-players-"));
process.on("exit", () => fs.rmSync(tmp, { recursive: true, force: true }));
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(sig, () => process.exit(1));
// A minute is usual; past the limit every process is killed and the run fails,
// before ctest's own time-out would leave them behind.
const LIMIT_S = Math.min(240 * SLACK, 540);
setTimeout(() => {
  console.log(`players: not done after ${LIMIT_S} s`);
  process.exit(1);
}, LIMIT_S * 1000).unref();
const media = path.join(tmp, "media");
const cleanups = [];
const results = [];

// ---------------------------------------------------------------- the cases

// hls.js and dash.js: playing past 1.5 s with no fatal error, every answer with the
// CORS and no-cache headers, the preflights answered, and a 206 where the stream is
// read by ranges.
const STREAMS = [
  { name: "hls", mode: "hls", src: "hls/index.m3u8", ranges: false },
  { name: "hls-byterange", mode: "hls", src: "hls-br/index.m3u8", ranges: true },
  { name: "dash", mode: "dash", src: "dash/manifest.mpd", ranges: true },
];

async function playStream(ctx, context, base, s, opts = {}) {
  const p = await openPage(context);
  try {
    await p.page.goto(pageURL(ctx.pagePort, { mode: s.mode, src: base + s.src }));
    await waitPlaying(p, 1.5);
    return checkExchanges(p, base, { ranges: s.ranges, ...opts });
  } finally {
    await p.close();
  }
}

const LIBRARY_STEM = "Été #2 100% mix";

// A -watch library: one short clip and its subtitles under a name that a URL must
// escape in three ways and that holds letters outside ASCII.
function makeLibrary(dir) {
  fs.mkdirSync(dir);
  run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", path.join(media, "clip.mp4"), "-t", "6",
                 "-c", "copy", "-movflags", "+faststart", path.join(dir, LIBRARY_STEM + ".mp4")]);
  fs.writeFileSync(path.join(dir, LIBRARY_STEM + ".vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:06.000\nété\n");
  return dir;
}

const CASES = [];
for (const s of STREAMS) {
  CASES.push({
    name: s.name,
    fn: async (ctx) => playStream(ctx, ctx.context, ctx.http.base, s),
  });
}

// <video> plays the MP4, seeks to the middle, which needs a range request from there
// (a 206 starting past the first half), and plays on; its <track> loads the cues.
CASES.push({
  name: "video-seek-track",
  fn: async (ctx) => {
    const base = ctx.http.base;
    const p = await openPage(ctx.context);
    try {
      await p.page.goto(pageURL(ctx.pagePort, { mode: "video", src: base + "clip.mp4", vtt: base + "clip.vtt" }));
      const s = await waitPlaying(p, 0.5);
      await waitFor("the subtitle cues", () => p.page.evaluate(() => window.qk.cues !== null), 10000);
      const cues = await p.page.evaluate(() => window.qk.cues);
      check(JSON.stringify(cues) === JSON.stringify(["first half", "second half"]), `cues ${JSON.stringify(cues)}`);
      const before = new Set(p.reqs.keys());
      await p.page.evaluate(() => (document.getElementById("v").currentTime = 60));
      await waitPlaying(p, 61.5);
      const size = fs.statSync(path.join(media, "clip.mp4")).size;
      const after = exchangesWith(p, base).filter((r) => !before.has(r.id) && r.url === base + "clip.mp4");
      const mid = after.filter((r) => {
        const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(r.respHeaders["content-range"] || "");
        return r.status === 206 && m && Number(m[1]) > size / 4 && Number(m[3]) === size;
      });
      check(mid.length > 0, `no 206 from past the first quarter after the seek: ${
        after.map((r) => `${r.status} ${r.headers.range} ${r.respHeaders["content-range"]}`).join(", ")}`);
      const info = checkExchanges(p, base, { ranges: true, preflight: false });
      return { ...info, seekRange: mid[0].headers.range, startedAt: s.t };
    } finally {
      await p.close();
    }
  },
});

// HTTPS with the exported certificate trusted in the browser's own NSS database (no
// flag turns certificate checks off): the streams play over HTTP/2. A browser that
// does not trust it gets no byte, which shows the trust is what makes it work.
for (const s of STREAMS) {
  CASES.push({
    name: `https-${s.name}`,
    fn: async (ctx) => playStream(ctx, ctx.trustedContext, ctx.https.base, s, { protocol: "h2" }),
  });
}
CASES.push({
  name: "https-untrusted",
  fn: async (ctx) => {
    const p = await openPage(ctx.context);
    try {
      await p.page.goto(pageURL(ctx.pagePort, { mode: "hls", src: ctx.https.base + "hls/index.m3u8" }));
      await waitFor("the player's fatal error", () => p.page.evaluate(() => window.qk.errors.length > 0), 15000);
      const failed = [...p.reqs.values()].filter((r) => r.failed && /CERT/.test(r.failed));
      check(failed.length > 0, `no certificate error: ${JSON.stringify([...p.reqs.values()])}`);
      check(exchangesWith(p, ctx.https.base).length === 0, "an untrusting browser got an answer");
      return { error: failed[0].failed };
    } finally {
      await p.close();
    }
  },
});

// -watch: the page reads playlist.json and plays the first item, whose name holds a
// space, "#", "%" and letters outside ASCII, with its subtitles.
CASES.push({
  name: "watch-playlist",
  fn: async (ctx) => {
    const base = ctx.watch.base;
    const p = await openPage(ctx.context);
    try {
      await p.page.goto(pageURL(ctx.pagePort, { mode: "playlist", src: base + "playlist.json" }));
      await waitPlaying(p, 1.5);
      const item = await p.page.evaluate(() => window.qk.item);
      check(item.name === LIBRARY_STEM, `first item ${JSON.stringify(item)}`);
      check(item.url.startsWith(base), `item URL ${item.url} is not under ${base}`);
      await waitFor("the item's subtitles", () => p.page.evaluate(() => window.qk.cues !== null), 10000);
      const cues = await p.page.evaluate(() => window.qk.cues);
      check(JSON.stringify(cues) === JSON.stringify(["été"]), `cues ${JSON.stringify(cues)}`);
      checkExchanges(p, base, { preflight: false });
      return { url: item.url };
    } finally {
      await p.close();
    }
  },
});

// No stale files: the subtitles were last changed a month ago, so a cache would keep
// them for days; rewritten, a reload in the same browser shows the new cues. With
// -cache the page only has to play (the cues it showed are reported).
async function playRewriteReload(ctx, server) {
  const vtt = path.join(server.dir, "live.vtt");
  const write = (text) => fs.writeFileSync(vtt, `WEBVTT\n\n00:00:00.000 --> 00:02:00.000\n${text}\n`);
  write("version one");
  const monthAgo = Date.now() / 1000 - 30 * 86400;
  fs.utimesSync(vtt, monthAgo, monthAgo);
  const p = await openPage(ctx.context);
  const cues = () => p.page.evaluate(() => window.qk.cues);
  try {
    await p.page.goto(pageURL(ctx.pagePort, { mode: "video", src: server.base + "clip.mp4",
                                              vtt: server.base + "live.vtt" }));
    await waitPlaying(p, 1.5);
    await waitFor("the cues", async () => (await cues()) !== null, 10000);
    check(JSON.stringify(await cues()) === '["version one"]', `cues ${JSON.stringify(await cues())}`);
    write("version two");
    await p.page.reload();
    await waitPlaying(p, 1.5);
    await waitFor("the cues after the reload", async () => (await cues()) !== null, 10000);
    return { cues: await cues() };
  } finally {
    await p.close();
  }
}
CASES.push({
  name: "no-stale-reload",
  fn: async (ctx) => {
    const r = await playRewriteReload(ctx, ctx.http);
    check(JSON.stringify(r.cues) === '["version two"]', `after the rewrite and a reload: ${JSON.stringify(r.cues)}`);
    return r;
  },
});
CASES.push({
  name: "cache-still-plays",
  fn: async (ctx) => playRewriteReload(ctx, ctx.cache),
});

// ffmpeg and ffprobe read the HLS stream over HTTP, and over HTTPS (HTTP/1.1)
// verifying the server against the exported certificate; without it as CA the
// check fails.
CASES.push({
  name: "ffmpeg",
  fn: async (ctx) => {
    const ff = ["-v", "error"];
    const dur = (args) => Number(run("ffprobe", [...ff, ...args, "-show_entries", "format=duration",
                                                 "-of", "csv=p=0"]).stdout.trim());
    const crt = path.join(media, "qkserver.crt");
    const tls = ["-tls_verify", "1", "-ca_file", crt];
    const httpURL = ctx.http.base + "hls/index.m3u8";
    // By address: the certificate names 127.0.0.1 as well as localhost, and the
    // browsers above went by name.
    const httpsURL = `https://127.0.0.1:${ctx.https.port}/hls/index.m3u8`;
    const d1 = dur([httpURL]);
    const d2 = dur([...tls, httpsURL]);
    for (const d of [d1, d2]) check(Math.abs(d - 6) < 0.5, `ffprobe duration ${d1} / ${d2}, not 6 s`);
    for (const [args, url] of [[[], httpURL], [tls, httpsURL]]) {
      const r = run("ffmpeg", [...ff, ...args, "-i", url, "-map", "0", "-f", "framemd5", "-"]);
      const frames = r.stdout.split("\n").filter((l) => /^0,/.test(l)).length;
      check(frames === 180, `${url}: ${frames} video frames decoded, not 180`);
    }
    const bad = run("ffprobe", [...ff, "-tls_verify", "1", httpsURL], { allowFail: true });
    check(bad.status !== 0, "ffprobe trusted the server without the exported certificate");
    return { duration: d2 };
  },
});

// ---------------------------------------------------------------- running them

async function main() {
  const t0 = Date.now();
  makeMedia(media);
  console.log(`players: media made in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const pagePort = await freePort();
  const pageServer = await startPageServer(pagePort);
  cleanups.push(() => new Promise((r) => pageServer.close(r)));
  const library = makeLibrary(path.join(tmp, "library"));
  const crt = path.join(media, "qkserver.crt");
  const exported = run(BIN, ["-dir", media, "-writecert"], { allowFail: true });
  check(exported.status === 0 && fs.existsSync(crt), `-writecert: exit ${exported.status} ${exported.stderr}`);

  const serve = async (dir, args, base) => {
    const s = await new Qkserv(BIN, dir, args).start();
    cleanups.push(() => s.stop());
    s.base = base.replace("PORT", s.port);
    return s;
  };
  const ctx = { pagePort };
  ctx.http = await serve(media, [], "http://127.0.0.1:PORT/");
  ctx.https = await serve(media, ["-https"], "https://localhost:PORT/");
  ctx.cache = await serve(media, ["-cache"], "http://127.0.0.1:PORT/");
  ctx.watch = await serve(library, ["-watch", "-host", "127.0.0.1"], "http://127.0.0.1:PORT/");
  await waitFor("playlist.json", () => fs.existsSync(path.join(library, "playlist.json")), 10000);

  const browser = await launchBrowser(chromium, makeHome(path.join(tmp, "home-plain")));
  cleanups.push(() => browser.close());
  ctx.context = await browser.newContext();
  const trusted = await launchBrowser(chromium, makeHome(path.join(tmp, "home-trusted"), crt));
  cleanups.push(() => trusted.close());
  ctx.trustedContext = await trusted.newContext();

  for (const c of CASES) {
    if (ONLY && !ONLY.has(c.name)) continue;
    const t = Date.now();
    try {
      const info = await c.fn(ctx);
      results.push({ name: c.name, ok: true });
      console.log(`ok   ${c.name} (${((Date.now() - t) / 1000).toFixed(1)} s) ${info ? JSON.stringify(info) : ""}`);
    } catch (e) {
      results.push({ name: c.name, ok: false });
      console.log(`FAIL ${c.name} (${((Date.now() - t) / 1000).toFixed(1)} s): ${e.stack || e}`);
    }
  }
}

let status = 0;
try {
  await main();
  status = results.every((r) => r.ok) && results.length > 0 ? 0 : 1;
} catch (e) {
  console.log(`players: ${e.stack || e}`);
  status = 1;
} finally {
  for (const c of cleanups.reverse()) {
    try {
      await c();
    } catch (e) {
      console.log(`players: cleanup: ${e}`);
    }
  }
}
console.log(`players: ${results.filter((r) => r.ok).length}/${results.length} passed`);
process.exit(status);
