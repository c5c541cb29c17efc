#!/usr/bin/env node
// The player page in a real browser (Chromium driven by playwright-core),
// served from 127.0.0.1: a module picked through the file input and one
// dropped on the page play and their sound reaches the page's AnalyserNode;
// pause holds the time; a click on the time bar seeks; a damaged file shows
// its error line and the next file plays; the ScriptProcessor fallback
// plays too; the first frames the audio thread gets in 16-bit form equal the
// native `kestal render -o -` output of the same module. Saves a screenshot.
//
//   node checks/browser.mjs --kestal PATH [--corpus DIR] [--chromium PATH]
//                           [--screenshot FILE]
//
// Without the corpus (default: $KESTAL_CORPUS_DIR) the check says so and is
// skipped (exit 0). Exit 1 on a failure.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { serve } from '../tools/serve.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const kestalTool = opt('--kestal');
const corpus = opt('--corpus', process.env.KESTAL_CORPUS_DIR);
const chromiumPath = opt('--chromium', '/usr/bin/chromium');
const screenshot = opt('--screenshot');
if (!kestalTool || !existsSync(kestalTool)) {
  console.error('browser check: --kestal must name the native kestal tool');
  process.exit(2);
}
if (!corpus || !existsSync(join(corpus, 'real'))) {
  console.log(`browser check skipped: no corpus at ${corpus || '(KESTAL_CORPUS_DIR unset)'}`);
  process.exit(0);
}
// Modules of the corpus with sound from the first seconds and longer than
// the checks below need; a damaged one no format accepts.
const song = join(corpus, 'real/mod/TDZ3.MOD');
const other = join(corpus, 'real/s3m/m_mm2flash.s3m');
const damaged = join(corpus, 'damaged/mod/load_mod_no_valid_orders.mod');
for (const f of [song, damaged]) {
  if (!existsSync(f)) {
    console.log(`browser check skipped: ${f} is missing from the corpus`);
    process.exit(0);
  }
}
const second = existsSync(other) ? other : song;

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

const { server, url } = await serve(0);
const launchArgs = ['--autoplay-policy=no-user-gesture-required'];
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: chromiumPath, args: launchArgs, headless: true });

// The RMS the analyser sees, the highest of several looks over `ms`.
async function rmsOver(page, ms) {
  return page.evaluate(async (span) => {
    const analyser = window.kestalPlayer.analyser;
    const data = new Float32Array(analyser.fftSize);
    let best = 0;
    const end = performance.now() + span;
    while (performance.now() < end) {
      analyser.getFloatTimeDomainData(data);
      let sum = 0;
      for (const v of data) sum += v * v;
      best = Math.max(best, Math.sqrt(sum / data.length));
      await new Promise((r) => setTimeout(r, 100));
    }
    return best;
  }, ms);
}

async function openPage(query = '') {
  const page = await browser.newPage({ viewport: { width: 960, height: 760 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${url}index.html${query}`);
  return { page, errors };
}

const waitFor = (page, fn, arg, timeout = 15000) => page.waitForFunction(fn, arg, { timeout });

try {
  const { page, errors } = await openPage();

  await check('a module picked through the file input plays and its sound reaches the analyser', async () => {
    await page.setInputFiles('#files', song);
    await waitFor(page, () => window.kestalPlayer.state.playing && window.kestalPlayer.state.position > 0.2);
    assert.equal(await page.evaluate(() => window.kestalPlayer.state.mode), 'worklet');
    const rms = await rmsOver(page, 2000);
    assert.ok(rms > 0.01, `RMS ${rms}`);
    const text = await page.textContent('#title');
    assert.notEqual(text.trim(), 'No song');
    assert.ok((await page.$$('#channels .ch')).length > 0, 'channel meters drawn');
    assert.match(await page.textContent('#where'), /order \d+ . row \d+/);
  });

  await check('pause holds the time and silences the output; play goes on', async () => {
    await page.click('#play');
    await waitFor(page, () => !window.kestalPlayer.state.playing);
    await page.waitForTimeout(300);
    const t0 = await page.evaluate(() => window.kestalPlayer.state.position);
    await page.waitForTimeout(800);
    const t1 = await page.evaluate(() => window.kestalPlayer.state.position);
    assert.equal(t1, t0);
    assert.ok((await rmsOver(page, 300)) < 1e-4, 'silence while paused');
    await page.click('#play');
    await waitFor(page, (t) => window.kestalPlayer.state.position > t + 0.1, t1);
  });

  await check('a click on the time bar seeks', async () => {
    const box = await page.locator('#seek').boundingBox();
    const before = await page.evaluate(() => window.kestalPlayer.state.position);
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const duration = await page.evaluate(() => window.kestalPlayer.state.duration);
    await waitFor(page, (d) => window.kestalPlayer.state.position > d * 0.7, duration);
    const after = await page.evaluate(() => window.kestalPlayer.state.position);
    assert.ok(after > before + 1 && after < duration, `from ${before} to ${after} of ${duration}`);
  });

  await check('a click on a channel mutes it', async () => {
    await page.click('#channels .ch >> nth=0');
    assert.ok(await page.locator('#channels .ch >> nth=0').evaluate((e) => e.classList.contains('muted')));
    await page.waitForTimeout(400);
    const level = await page.locator('#channels .ch >> nth=0 >> div').evaluate((e) => e.style.height);
    assert.equal(level, '0%');
    await page.click('#channels .ch >> nth=0');
  });

  await check('a damaged file shows its error line and the next file plays', async () => {
    const played = await page.evaluate(() => window.kestalPlayer.state.playedIds.length);
    await page.setInputFiles('#files', [damaged, second]);
    await waitFor(page, () => window.kestalPlayer.state.errors.length > 0);
    const line = await page.textContent('#errors li');
    assert.ok(line.startsWith(`${basename(damaged)}: `), line);
    await waitFor(page, (n) => window.kestalPlayer.state.playedIds.length > n && window.kestalPlayer.state.playing, played);
    const current = await page.evaluate(() => window.kestalPlayer.state.current);
    assert.equal(await page.textContent('#playlist li.current'), basename(second));
    assert.ok(current >= 2, `entry ${current}`);
    assert.ok((await rmsOver(page, 1500)) > 0.01, 'the next file is heard');
  });

  await check('a file dropped on the page plays', async () => {
    const bytes = [...(await readFile(song))];
    const played = await page.evaluate(() => window.kestalPlayer.state.playedIds.length);
    await page.evaluate(({ data, name }) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], name));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, { data: bytes, name: `dropped-${basename(song)}` });
    await waitFor(page, (n) => window.kestalPlayer.state.playedIds.length > n && window.kestalPlayer.state.position > 0.3, played);
    assert.equal(await page.textContent('#playlist li.current'), `dropped-${basename(song)}`);
    assert.ok((await rmsOver(page, 1000)) > 0.01);
  });

  if (screenshot) {
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`screenshot: ${screenshot}`);
  }

  await check('the audio thread gets the native 16-bit frames of the same module at 44100 Hz', async () => {
    const frames = 44100 * 3;
    assert.equal(await page.evaluate(() => window.kestalPlayer.context.sampleRate), 44100);
    for (const f of [song, second]) {
      const bytes = [...(await readFile(f))];
      const got = await page.evaluate(({ data, n }) => window.kestalPlayer.capture(data, n), { data: bytes, n: frames });
      const raw = execFileSync(kestalTool, ['render', '-q', f, '-o', '-'], { maxBuffer: 1 << 30 });
      const want = new Int16Array(raw.buffer, raw.byteOffset, Math.min(raw.length >> 1, 2 * frames));
      assert.equal(got.length, want.length, `${basename(f)}: ${got.length} values against ${want.length}`);
      let first = -1;
      for (let i = 0; i < want.length && first < 0; i++) if (got[i] !== want[i]) first = i;
      assert.equal(first, -1, `${basename(f)}: first difference at frame ${first >> 1}`);
    }
  });

  assert.deepEqual(errors, [], 'no script errors in the page');
  await page.close();

  await check('the ScriptProcessor fallback plays', async () => {
    const { page: p, errors: e } = await openPage('?engine=script');
    await p.setInputFiles('#files', song);
    await waitFor(p, () => window.kestalPlayer.state.playing && window.kestalPlayer.state.position > 0.3);
    assert.equal(await p.evaluate(() => window.kestalPlayer.state.mode), 'script');
    assert.ok((await rmsOver(p, 1000)) > 0.01);
    assert.deepEqual(e, []);
    await p.close();
  });
} finally {
  await browser.close();
  server.close();
}
console.log(failures === 0 ? 'browser check: all passed' : `browser check: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
