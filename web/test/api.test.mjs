// The JavaScript API over the WebAssembly build, under Node: loading and its
// errors, the render forms, several songs at once, time and seeking, mute,
// subsongs, settings and release. Needs dist/kestal.wasm (scripts/build-web.sh).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Kestal, KestalError } from '../src/kestal.js';

const demo = await readFile(new URL('../../examples/demo.mod', import.meta.url));
const kestal = await Kestal.create();

function peak(values) {
  let p = 0;
  for (const v of values) p = Math.max(p, Math.abs(v));
  return p;
}

test('a module loads with its metadata', () => {
  const song = kestal.load(demo);
  try {
    assert.equal(song.title, 'kestal demo');
    assert.match(song.tracker, /tracker/i);
    assert.equal(song.channels, 4);
    assert.ok(song.duration > 20 && song.duration < 40, `duration ${song.duration}`);
    assert.equal(song.subsongs, 1);
    assert.equal(song.position, 0);
    assert.deepEqual(song.settings, kestal.defaultSettings());
  } finally {
    song.free();
  }
});

test('data no format accepts throws the library error with its text', async (t) => {
  const cases = [
    ['empty', new Uint8Array(0)],
    ['text', new TextEncoder().encode('this is not a module, only a line of text\n'.repeat(40))],
    ['truncated module', demo.subarray(0, 600)],
  ];
  for (const [name, bytes] of cases) {
    await t.test(name, () => {
      assert.throws(() => kestal.load(bytes), (e) => {
        assert.ok(e instanceof KestalError, `${name}: ${e}`);
        assert.ok(e.code > 0, `${name}: code ${e.code}`);
        assert.equal(e.message, kestal.errorText(e.code));
        assert.notEqual(e.message, '');
        return true;
      });
    });
  }
  assert.throws(() => kestal.load('demo.mod'), TypeError);
});

test('settings: out of range is the library error, malformed a TypeError', () => {
  assert.throws(() => kestal.load(demo, { rate: 1000 }), KestalError);
  assert.throws(() => kestal.load(demo, { separation: 500 }), KestalError);
  assert.throws(() => kestal.load(demo, { engine: 'best' }), TypeError);
  assert.throws(() => kestal.load(demo, { rate: '44100' }), TypeError);
  const song = kestal.load(demo, { rate: 22050, engine: 'hq', interpolation: false, repeat: 1 });
  const s = song.settings;
  assert.equal(s.rate, 22050);
  assert.equal(s.engine, 'hq');
  assert.equal(s.interpolation, false);
  assert.equal(s.repeat, 1);
  song.free();
});

test('planes, interleaved floats and 16-bit frames carry the same sound', () => {
  const a = kestal.load(demo);
  const b = kestal.load(demo);
  const c = kestal.load(demo);
  const n = 44100;
  const left = new Float32Array(n);
  const right = new Float32Array(n);
  const inter = new Float32Array(2 * n);
  const pcm = new Int16Array(2 * n);
  assert.equal(a.render(left, right), n);
  assert.equal(b.render(inter), n);
  assert.equal(c.renderInt16(pcm), n);
  assert.ok(peak(left) > 0.01 && peak(right) > 0.01, 'sound in both planes');
  for (let i = 0; i < n; i++) {
    assert.equal(left[i], inter[2 * i]);
    assert.equal(right[i], inter[2 * i + 1]);
    assert.ok(Math.abs(pcm[2 * i] / 32768 - left[i]) <= 1 / 32768 + 1e-6, `frame ${i}`);
  }
  assert.ok(Math.abs(a.position - 1) < 1e-9);
  for (const s of [a, b, c]) s.free();
});

test('the output does not depend on the size of the requests, across songs rendered in turn', () => {
  const whole = kestal.load(demo);
  const sliced = kestal.load(demo);
  const other = kestal.load(demo, { engine: 'hq' });
  const n = 3 * 44100;
  const ref = new Int16Array(2 * n);
  assert.equal(whole.renderInt16(ref), n);
  const got = new Int16Array(2 * n);
  const spare = new Int16Array(2 * 100);
  const sizes = [128, 1, 7, 4096, 333, 128, 5000];
  let at = 0;
  for (let k = 0; at < n; k++) {
    const f = Math.min(sizes[k % sizes.length], n - at);
    assert.equal(sliced.renderInt16(got.subarray(2 * at, 2 * (at + f))), f);
    other.renderInt16(spare); // another song of the same instance between calls
    at += f;
  }
  assert.deepEqual(got, ref);
  for (const s of [whole, sliced, other]) s.free();
});

test('a song renders to its end and then gives no more frames', () => {
  const song = kestal.load(demo);
  const block = new Int16Array(2 * 8192);
  let total = 0;
  let got;
  while ((got = song.renderInt16(block)) === 8192) total += got;
  total += got;
  assert.equal(song.renderInt16(block), 0);
  assert.ok(Math.abs(total / 44100 - song.duration) < 0.05, `${total / 44100} s against ${song.duration}`);
  song.free();
});

test('seek puts the song where a render from the start is', () => {
  const ran = kestal.load(demo);
  const sought = kestal.load(demo);
  const skip = new Int16Array(2 * 5 * 44100);
  ran.renderInt16(skip);
  sought.seek(5);
  assert.ok(Math.abs(sought.position - 5) < 1e-6, `position ${sought.position}`);
  const a = new Int16Array(2 * 4410);
  const b = new Int16Array(2 * 4410);
  ran.renderInt16(a);
  sought.renderInt16(b);
  assert.deepEqual(b, a);
  assert.ok(sought.order >= 0 && sought.row >= 0);
  // Past the end: held to the length.
  sought.seek(1e6);
  assert.ok(sought.position <= sought.duration + 1e-6);
  assert.throws(() => sought.seek(Number.NaN), TypeError);
  ran.free();
  sought.free();
});

test('a muted channel goes silent in its level and out of the mix', () => {
  const plain = kestal.load(demo);
  const muted = kestal.load(demo);
  for (let c = 0; c < muted.channels; c++) if (c !== 0) muted.mute(c, true);
  assert.ok(muted.muted(1) && !muted.muted(0));
  const a = new Float32Array(2 * 44100);
  const b = new Float32Array(2 * 44100);
  plain.render(a);
  muted.render(b);
  assert.notDeepEqual(a, b);
  const levels = muted.channelLevels();
  assert.equal(levels.length, 2 * muted.channels);
  for (let c = 1; c < muted.channels; c++) assert.equal(levels[2 * c] + levels[2 * c + 1], 0, `channel ${c}`);
  assert.ok(plain.channelLevels().some((v) => v > 0));
  assert.throws(() => muted.mute(99), RangeError);
  plain.free();
  muted.free();
});

test('subsongs: out of range is an error, -1 and 0 play from the start', () => {
  const song = kestal.load(demo);
  assert.throws(() => song.selectSubsong(song.subsongs), KestalError);
  song.renderInt16(new Int16Array(2 * 1000));
  song.selectSubsong(0);
  assert.equal(song.position, 0);
  song.selectSubsong(-1);
  assert.ok(song.subsongDuration(0) > 0);
  assert.equal(song.subsongDuration(5), -1);
  song.free();
});

test('a freed song throws; a second free does nothing', () => {
  const song = kestal.load(demo);
  song.free();
  song.free();
  assert.throws(() => song.title, KestalError);
  assert.throws(() => song.render(new Float32Array(10)), KestalError);
});

test('memory is returned: many loads in turn do not grow the instance without bound', () => {
  for (let i = 0; i < 5; i++) kestal.load(demo).free();
  const before = kestal._memory.buffer.byteLength;
  for (let i = 0; i < 200; i++) {
    const s = kestal.load(demo);
    s.renderInt16(new Int16Array(256));
    s.free();
  }
  assert.equal(kestal._memory.buffer.byteLength, before);
});

test('the WAV example writes a header that describes the API render of the same settings', async () => {
  const { execFileSync } = await import('node:child_process');
  const { mkdtempSync, readFileSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const dir = mkdtempSync(join(tmpdir(), 'kestal-wav-'));
  try {
    const out = join(dir, 'demo.wav');
    const example = new URL('../examples/render-wav.mjs', import.meta.url).pathname;
    const moduleFile = new URL('../../examples/demo.mod', import.meta.url).pathname;
    execFileSync(process.execPath, [example, moduleFile, out, '--rate', '22050', '--hq', '--seconds', '2']);
    const wav = readFileSync(out);
    assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
    assert.equal(wav.toString('ascii', 8, 16), 'WAVEfmt ');
    assert.equal(wav.readUInt16LE(22), 2);
    assert.equal(wav.readUInt32LE(24), 22050);
    assert.equal(wav.readUInt16LE(34), 16);
    assert.equal(wav.readUInt32LE(40), 2 * 22050 * 4);
    assert.equal(wav.readUInt32LE(4), wav.length - 8);
    const song = kestal.load(demo, { rate: 22050, engine: 'hq' });
    const pcm = new Int16Array(2 * 2 * 22050);
    song.renderInt16(pcm);
    song.free();
    const data = wav.subarray(44);
    assert.ok(Buffer.from(pcm.buffer).equals(data), 'the data chunk is the render');
    // A file that is not a module: the library's text and exit status 1.
    const bad = join(dir, 'bad.mod');
    (await import('node:fs')).writeFileSync(bad, 'not a module');
    assert.throws(() => execFileSync(process.execPath, [example, bad, join(dir, 'x.wav')], { stdio: 'pipe' }),
      (e) => e.status === 1 && /not recognized/.test(e.stderr.toString()));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
