// The player page (index.html): a playlist of dropped or picked modules
// played through an AudioWorklet (worklet.js), or through a ScriptProcessor
// on the main thread where worklets are missing (or with ?engine=script).
// The page only sends messages and draws what the sound side reports.
import { PlayerCore } from './player-core.js';

const $ = (id) => document.getElementById(id);
const ui = {
  drop: $('drop'), files: $('files'), title: $('title'), tracker: $('tracker'), seek: $('seek'),
  seekfill: $('seekfill'), prev: $('prev'), play: $('play'), next: $('next'), time: $('time'),
  where: $('where'), mode: $('mode'), channels: $('channels'), playlist: $('playlist'), errors: $('errors'),
  message: $('message'),
};

// Song id of the test hook's captures (not a playlist entry).
const CAPTURE_ID = -2;

const state = {
  mode: '', ready: false, current: -1, playing: false, title: '', tracker: '', duration: 0, position: 0,
  order: 0, row: 0, channels: 0, errors: [], playedIds: [],
};
const playlist = []; // { name, bytes: ArrayBuffer, failed }
let audio = null; // { ctx, node, analyser, send }
let audioStarting = null;
let captureWaiter = null;
let meters = [];

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function showError(text) {
  state.errors.push(text);
  const li = document.createElement('li');
  li.textContent = text;
  ui.errors.append(li);
}

async function startAudio() {
  const wasm = await (await fetch(new URL('../dist/kestal.wasm', import.meta.url))).arrayBuffer();
  let ctx;
  try {
    ctx = new AudioContext({ sampleRate: 44100 });
  } catch {
    ctx = new AudioContext();
  }
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  analyser.connect(ctx.destination);
  const forceScript = new URLSearchParams(location.search).get('engine') === 'script';
  let send;
  let node;
  const ready = new Promise((resolve, reject) => {
    const onMessage = (msg) => {
      if (msg.type === 'ready') resolve();
      else if (msg.type === 'fatal') reject(new Error(msg.message));
      else receive(msg);
    };
    if (ctx.audioWorklet && !forceScript) {
      state.mode = 'worklet';
      node = ctx.audioWorklet.addModule(new URL('./worklet.js', import.meta.url)).then(() => {
        const n = new AudioWorkletNode(ctx, 'kestal-player', { numberOfInputs: 0, outputChannelCount: [2] });
        n.port.onmessage = (e) => onMessage(e.data);
        send = (m, t) => n.port.postMessage(m, t ?? []);
        n.connect(analyser);
        send({ type: 'init', wasm });
        return n;
      }, reject);
    } else {
      // The fallback renders on the main thread, 128 frames at a time
      // like the worklet (the output does not depend on the slicing).
      state.mode = 'script';
      const core = new PlayerCore((m) => queueMicrotask(() => onMessage(m)), ctx.sampleRate);
      const n = ctx.createScriptProcessor(2048, 0, 2);
      n.onaudioprocess = (e) => {
        const l = e.outputBuffer.getChannelData(0);
        const r = e.outputBuffer.getChannelData(1);
        for (let i = 0; i < l.length; i += 128) core.render(l.subarray(i, i + 128), r.subarray(i, i + 128));
      };
      n.connect(analyser);
      send = (m) => core.handle(m);
      send({ type: 'init', wasm });
      node = Promise.resolve(n);
    }
  });
  await ready;
  await ctx.resume();
  ui.mode.textContent = state.mode === 'worklet' ? 'AudioWorklet' : 'ScriptProcessor';
  state.ready = true;
  audio = { ctx, node: await node, analyser, send: (m, t) => send(m, t) };
  return audio;
}

function ensureAudio() {
  audioStarting ??= startAudio().catch((e) => {
    showError(`The player could not start: ${e.message}`);
    audioStarting = null;
    throw e;
  });
  return audioStarting;
}

function drawPlaylist() {
  ui.playlist.replaceChildren(...playlist.map((item, i) => {
    const li = document.createElement('li');
    li.textContent = item.name;
    if (i === state.current) li.className = 'current';
    if (item.failed) li.classList.add('failed');
    li.onclick = () => playIndex(i);
    return li;
  }));
  ui.prev.disabled = state.current <= 0;
  ui.next.disabled = state.current < 0 || state.current >= playlist.length - 1;
  ui.play.disabled = state.current < 0;
}

function drawMeters(count) {
  meters = [];
  ui.channels.replaceChildren();
  for (let c = 0; c < count; c++) {
    const ch = document.createElement('div');
    ch.className = 'ch';
    ch.title = `Channel ${c + 1}`;
    ch.dataset.channel = String(c);
    const bar = document.createElement('div');
    ch.append(bar);
    ch.onclick = () => {
      const muted = !ch.classList.contains('muted');
      ch.classList.toggle('muted', muted);
      audio?.send({ type: 'mute', channel: c, muted });
    };
    ui.channels.append(ch);
    meters.push(bar);
  }
}

function drawTime() {
  ui.time.textContent = `${clock(state.position)} / ${clock(state.duration)}`;
  const f = state.duration > 0 ? Math.min(1, state.position / state.duration) : 0;
  ui.seekfill.style.width = `${(f * 100).toFixed(2)}%`;
  ui.where.textContent = state.current >= 0 ? `order ${state.order} \u00b7 row ${state.row}` : '';
  ui.play.textContent = state.playing ? 'Pause' : 'Play';
}

async function playIndex(i) {
  if (i < 0 || i >= playlist.length) return;
  const a = await ensureAudio();
  state.current = i;
  state.playing = false;
  drawPlaylist();
  a.send({ type: 'load', id: i, bytes: playlist[i].bytes.slice(0) });
}

// The next entry after `i` that has not failed, or -1.
function nextAfter(i) {
  for (let j = i + 1; j < playlist.length; j++) if (!playlist[j].failed) return j;
  return -1;
}

function receive(msg) {
  if (msg.id === CAPTURE_ID) {
    if (msg.type === 'captured' && captureWaiter) captureWaiter.resolve(msg.frames);
    if (msg.type === 'error' && captureWaiter) captureWaiter.reject(new Error(msg.message));
    return;
  }
  if (msg.id !== undefined && msg.id !== state.current) return;
  switch (msg.type) {
    case 'loaded': {
      const info = msg.info;
      state.title = info.title;
      state.tracker = info.tracker;
      state.duration = info.duration;
      state.position = 0;
      state.channels = info.channels;
      state.playing = true;
      state.playedIds.push(msg.id);
      ui.title.textContent = info.title || playlist[msg.id].name;
      ui.tracker.textContent = [info.tracker, info.format].filter(Boolean).join(' \u00b7 ');
      ui.message.textContent = info.message;
      ui.message.parentElement.hidden = info.message === '';
      drawMeters(info.channels);
      drawTime();
      break;
    }
    case 'error': {
      const item = playlist[msg.id];
      if (item) item.failed = true;
      showError(`${item ? item.name : 'song'}: ${msg.message}`);
      state.playing = false;
      drawPlaylist();
      const n = nextAfter(msg.id);
      if (n >= 0) playIndex(n);
      break;
    }
    case 'status': {
      state.position = msg.position;
      state.order = msg.order;
      state.row = msg.row;
      state.playing = msg.playing;
      for (let c = 0; c < meters.length; c++) {
        const v = Math.max(msg.levels[2 * c] ?? 0, msg.levels[2 * c + 1] ?? 0);
        meters[c].style.height = `${Math.round(Math.min(1, v) * 100)}%`;
      }
      drawTime();
      break;
    }
    case 'ended': {
      state.playing = false;
      drawTime();
      const n = nextAfter(msg.id);
      if (n >= 0) playIndex(n);
      break;
    }
    default:
      break;
  }
}

async function addFiles(fileList) {
  const files = [...fileList];
  if (files.length === 0) return;
  const audioReady = ensureAudio();
  const first = playlist.length;
  for (const f of files) playlist.push({ name: f.name, bytes: await f.arrayBuffer(), failed: false });
  drawPlaylist();
  await audioReady;
  // What was just added is what the listener wants to hear.
  playIndex(first);
}

ui.files.addEventListener('change', () => {
  addFiles(ui.files.files);
  ui.files.value = '';
});
for (const target of [ui.drop, document.body]) {
  target.addEventListener('dragover', (e) => {
    e.preventDefault();
    ui.drop.classList.add('over');
  });
  target.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
  target.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    ui.drop.classList.remove('over');
    if (e.dataTransfer) addFiles(e.dataTransfer.files);
  });
}
ui.play.onclick = async () => {
  if (!audio || state.current < 0) return;
  await audio.ctx.resume();
  state.playing = !state.playing;
  audio.send({ type: state.playing ? 'play' : 'pause' });
  drawTime();
};
ui.prev.onclick = () => playIndex(state.current - 1);
ui.next.onclick = () => playIndex(state.current + 1);
ui.seek.onclick = (e) => {
  if (!audio || state.duration <= 0) return;
  const box = ui.seek.getBoundingClientRect();
  const f = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width));
  audio.send({ type: 'seek', seconds: f * state.duration });
};
drawPlaylist();
drawTime();

// For tests and the curious: the page's state, its analyser, and a capture
// of the first frames of a module's 16-bit output as the sound side gets it.
window.kestalPlayer = {
  state,
  get analyser() { return audio?.analyser ?? null; },
  get context() { return audio?.ctx ?? null; },
  start: ensureAudio,
  async capture(bytes, frames) {
    const a = await ensureAudio();
    state.current = -1;
    const done = new Promise((resolve, reject) => { captureWaiter = { resolve, reject }; });
    a.send({ type: 'load', id: CAPTURE_ID, bytes: new Uint8Array(bytes).buffer, capture: frames });
    const out = await done;
    captureWaiter = null;
    a.send({ type: 'pause' });
    return Array.from(out);
  },
};
