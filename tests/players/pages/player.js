// Plays one source the way a web player would, and keeps what the test reads in
// window.qk: the video's events, fatal player errors, and the subtitle cues.
"use strict";
const q = new URLSearchParams(location.search);
const video = document.getElementById("v");
const qk = (window.qk = { events: [], errors: [], cues: null, ready: false });

function note(s) {
  document.getElementById("log").textContent += s + "\n";
}
function fail(s) {
  qk.errors.push(String(s));
  note("error: " + s);
}
for (const e of ["loadedmetadata", "playing", "seeking", "seeked", "waiting", "ended"]) {
  video.addEventListener(e, () => qk.events.push(e));
}
video.addEventListener("error", () => fail("video error " + (video.error && video.error.code) + " " +
                                           (video.error && video.error.message)));

// Every request the players make carries a header that is not CORS-safelisted, as
// one carrying a token would, so the browser asks qkserv with a preflight first.
const probeHeader = "X-Player-Probe";

function addTrack(url) {
  const t = document.createElement("track");
  t.kind = "subtitles";
  t.srclang = "en";
  t.label = "English";
  t.default = true;
  t.src = url;
  t.addEventListener("load", () => {
    qk.cues = Array.from(t.track.cues || [], (c) => c.text);
  });
  t.addEventListener("error", () => fail("track error " + url));
  video.appendChild(t);
  t.track.mode = "hidden";
}

function playHls(src) {
  if (!Hls.isSupported()) return fail("hls.js: no MediaSource");
  const hls = new Hls({
    xhrSetup: (xhr) => xhr.setRequestHeader(probeHeader, "hls.js"),
  });
  hls.on(Hls.Events.ERROR, (_, d) => {
    if (d.fatal) fail("hls.js fatal " + d.type + " " + d.details);
  });
  hls.loadSource(src);
  hls.attachMedia(video);
  window.qkPlayer = hls;
}

function playDash(src) {
  const p = dashjs.MediaPlayer().create();
  p.addRequestInterceptor((req) => {
    req.headers = Object.assign({}, req.headers, { [probeHeader]: "dash.js" });
    return Promise.resolve(req);
  });
  p.on(dashjs.MediaPlayer.events.ERROR, (e) => fail("dash.js error " + JSON.stringify(e.error)));
  p.initialize(video, src, false);
  window.qkPlayer = p;
}

async function playFromPlaylist(src) {
  const r = await fetch(src);
  if (!r.ok) return fail("playlist.json: HTTP " + r.status);
  const doc = await r.json();
  const item = doc.groups && doc.groups[0] && doc.groups[0].items[0];
  if (!item) return fail("playlist.json has no item");
  qk.item = item;
  if (item.subtitle && item.subtitle[0]) addTrack(item.subtitle[0]);
  video.src = item.url;
}

async function start() {
  const mode = q.get("mode");
  const src = q.get("src");
  if (q.get("vtt")) addTrack(q.get("vtt"));
  if (mode === "hls") playHls(src);
  else if (mode === "dash") playDash(src);
  else if (mode === "video") video.src = src;
  else if (mode === "playlist") await playFromPlaylist(src);
  else return fail("unknown mode " + mode);
  qk.ready = true;
  try {
    await video.play();
  } catch (e) {
    // play() before data may be refused by a player still attaching; retry on canplay.
    video.addEventListener("canplay", () => video.play().catch((e2) => fail("play: " + e2)), { once: true });
  }
}
start().catch((e) => fail(e));
