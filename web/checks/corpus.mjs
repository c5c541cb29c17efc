#!/usr/bin/env node
// Every module of the corpus rendered by the WebAssembly build in 128-frame
// requests (what the player's audio thread asks for) against the native
// build's render of the same bytes through the same C interface
// (kestal-c-render-probe): the same frames, byte for byte, or the same
// refusal. Also measures the time of each 128-frame request at 44.1 kHz
// (99th percentile and worst per module) and the WebAssembly render time
// against the native one. Renders stop after MAX_SECONDS.
//
//   node checks/corpus.mjs --probe PATH [--corpus DIR] [--jobs N] [--wasm PATH]
//                          [--report FILE]
//
// The corpus folder (default: $KESTAL_CORPUS_DIR) holds real/<format>/...;
// without it the check says so and is skipped (exit 0). Exit 1 when a
// module differs.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import { cpus } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const QUANTUM = 128;
// Renders stop here on both sides (some songs never end: the C interface
// goes on past the hour its length answers for them).
const MAX_SECONDS = 600;
const MAX_FRAMES = MAX_SECONDS * 44100;
// The first second of a song includes the compilation of the code it first
// reaches; the slowest request is also given without it.
const WARM_FRAMES = 44100;

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function native(probe, file) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const child = spawn(probe, [file, String(QUANTUM), '--max-frames', String(MAX_FRAMES), '--time'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const hash = createHash('sha256');
    let bytes = 0;
    let err = '';
    child.stdout.on('data', (d) => { hash.update(d); bytes += d.length; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => {
      const timed = /render-ns (\d+)/.exec(err);
      resolve({
        ok: code === 0, digest: hash.digest('hex'), frames: bytes / 4, error: err.replace(/render-ns \d+\s*/, '').trim(),
        ms: timed ? Number(timed[1]) / 1e6 : Number(process.hrtime.bigint() - start) / 1e6,
      });
    });
  });
}

async function wasmRender(kestal, file) {
  const bytes = await readFile(file);
  let song;
  try {
    song = kestal.load(bytes, { surround: false });
  } catch (e) {
    return { ok: false, error: e.message, ms: 0, p99: 0, worst: 0, settled: 0 };
  }
  const hash = createHash('sha256');
  const block = new Int16Array(2 * QUANTUM);
  const times = [];
  let frames = 0;
  let ms = 0;
  let settled = 0; // the slowest request after the first second
  while (frames < MAX_FRAMES) {
    const want = Math.min(QUANTUM, MAX_FRAMES - frames);
    const t0 = process.hrtime.bigint();
    const got = song.renderInt16(want === QUANTUM ? block : block.subarray(0, 2 * want));
    const t = Number(process.hrtime.bigint() - t0) / 1e6;
    if (frames >= WARM_FRAMES) settled = Math.max(settled, t);
    times.push(t);
    ms += t;
    hash.update(new Uint8Array(block.buffer, 0, got * 4));
    frames += got;
    if (got < want) break;
  }
  song.free();
  times.sort((a, b) => a - b);
  return { ok: true, digest: hash.digest('hex'), frames, ms, p99: percentile(times, 99), worst: times[times.length - 1], settled };
}

if (!isMainThread) {
  const { Kestal } = await import('../src/kestal.js');
  const kestal = await Kestal.create(workerData.wasm ? { wasm: workerData.wasm } : {});
  parentPort.on('message', async (file) => {
    if (file === null) process.exit(0);
    const n = await native(workerData.probe, file);
    const w = await wasmRender(kestal, file);
    parentPort.postMessage({ file, native: n, wasm: w });
  });
} else {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const probe = opt('--probe');
  const corpus = opt('--corpus', process.env.KESTAL_CORPUS_DIR);
  const jobs = Math.max(1, Number(opt('--jobs', Math.min(4, cpus().length))));
  const wasm = opt('--wasm');
  const reportFile = opt('--report');
  if (!probe || !existsSync(probe)) {
    console.error('corpus check: --probe must name the native kestal-c-render-probe');
    process.exit(2);
  }
  const real = corpus ? join(corpus, 'real') : '';
  if (!corpus || !existsSync(real)) {
    console.log(`corpus check skipped: no corpus at ${corpus || '(KESTAL_CORPUS_DIR unset)'}`);
    process.exit(0);
  }
  const files = (await readdir(real, { recursive: true, withFileTypes: true }))
    .filter((d) => d.isFile()).map((d) => join(d.path ?? d.parentPath, d.name)).sort();
  const results = [];
  await new Promise((resolve) => {
    let next = 0;
    let running = 0;
    const feed = (worker) => {
      if (next < files.length) {
        worker.postMessage(files[next++]);
        running++;
      } else {
        worker.postMessage(null);
        if (running === 0 && results.length === files.length) resolve();
      }
    };
    for (let j = 0; j < Math.min(jobs, files.length); j++) {
      const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { probe, wasm } });
      worker.on('message', (r) => {
        results.push(r);
        running--;
        feed(worker);
        if (results.length === files.length) resolve();
      });
      worker.on('error', (e) => { console.error(e); process.exit(1); });
      feed(worker);
    }
  });
  results.sort((a, b) => (a.file < b.file ? -1 : 1));
  let bad = 0;
  let played = 0;
  let refused = 0;
  let nativeMs = 0;
  let wasmMs = 0;
  let worst = null;
  for (const r of results) {
    const name = relative(real, r.file);
    const n = r.native;
    const w = r.wasm;
    if (n.ok !== w.ok) {
      bad++;
      console.log(`DIFFERS ${name}: native ${n.ok ? 'plays' : `refuses (${n.error})`}, WebAssembly ${w.ok ? 'plays' : `refuses (${w.error})`}`);
    } else if (n.ok && (n.digest !== w.digest || n.frames !== w.frames)) {
      bad++;
      console.log(`DIFFERS ${name}: native ${n.frames} frames ${n.digest.slice(0, 16)}, WebAssembly ${w.frames} frames ${w.digest.slice(0, 16)}`);
    } else if (n.ok) {
      played++;
      nativeMs += n.ms;
      wasmMs += w.ms;
      if (worst === null || w.p99 > worst.p99) worst = { name, p99: w.p99, max: w.worst };
    } else {
      refused++;
      console.log(`refused by both: ${name} (${w.error})`);
    }
  }
  const maxQuantum = results.reduce((m, r) => Math.max(m, r.wasm.worst || 0), 0);
  const slowest = results.reduce((m, r) => ((r.wasm.settled || 0) > (m?.wasm.settled || 0) ? r : m), null);
  const maxSettled = slowest ? slowest.wasm.settled : 0;
  const lines = [
    `corpus: ${results.length} modules, ${played} rendered byte-identical, ${refused} refused by both, ${bad} differ`,
    `render time: WebAssembly ${(wasmMs / 1000).toFixed(2)} s, native ${(nativeMs / 1000).toFixed(2)} s ` +
      `(time inside the render calls), WebAssembly / native ${(wasmMs / Math.max(1, nativeMs)).toFixed(2)}`,
    worst ? `128-frame request at 44.1 kHz: worst module's 99th percentile ${worst.p99.toFixed(3)} ms (${worst.name}), ` +
      `slowest single request ${maxQuantum.toFixed(3)} ms (${maxSettled.toFixed(3)} ms after the first second, ` +
      `${slowest ? relative(real, slowest.file) : '-'}), ` +
      `with ${jobs} jobs` : 'no module rendered',
  ];
  for (const l of lines) console.log(l);
  if (reportFile) await writeFile(reportFile, `${lines.join('\n')}\n`);
  process.exit(bad === 0 ? 0 : 1);
}
