#!/usr/bin/env node
// Renders a module to a 16-bit stereo WAV file with the WebAssembly build:
//
//     node examples/render-wav.mjs song.mod [song.wav] [--rate HZ] [--hq]
//                                  [--no-interpolation] [--separation N]
//                                  [--repeat N] [--seconds S]
//
// Without an output name the file is written next to the module with ".wav"
// added. Exits 1 with the library's text when the module does not load.
import { readFile, writeFile } from 'node:fs/promises';
import { Kestal } from '../src/kestal.js';

function usage(text) {
  process.stderr.write(`${text}\nusage: render-wav.mjs MODULE [OUTPUT.wav] [--rate HZ] [--hq] ` +
    '[--no-interpolation] [--separation N] [--repeat N] [--seconds S]\n');
  process.exit(2);
}

const args = process.argv.slice(2);
const files = [];
const settings = {};
let seconds = Infinity;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const value = () => {
    const v = Number(args[++i]);
    if (!Number.isFinite(v)) usage(`${a} needs a number`);
    return v;
  };
  if (a === '--rate') settings.rate = value();
  else if (a === '--hq') settings.engine = 'hq';
  else if (a === '--no-interpolation') settings.interpolation = false;
  else if (a === '--separation') settings.separation = value();
  else if (a === '--repeat') settings.repeat = value();
  else if (a === '--seconds') seconds = value();
  else if (a.startsWith('--')) usage(`unknown option ${a}`);
  else files.push(a);
}
if (files.length < 1 || files.length > 2) usage('one module and at most one output');
const input = files[0];
const output = files[1] ?? `${input}.wav`;

// A canonical 44-byte RIFF header for 16-bit stereo PCM.
function wavHeader(rate, dataBytes) {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(36 + dataBytes, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(2, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 4, 28);
  h.writeUInt16LE(4, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

const kestal = await Kestal.create();
let song;
try {
  song = kestal.load(await readFile(input), settings);
} catch (e) {
  process.stderr.write(`${input}: ${e.message}\n`);
  process.exit(1);
}
const rate = song.settings.rate;
const limit = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds * rate)) : Infinity;
const chunks = [];
const block = new Int16Array(rate * 2);
let frames = 0;
while (frames < limit) {
  const want = Math.min(rate, limit - frames);
  const got = song.renderInt16(block.subarray(0, want * 2));
  if (got === 0) break;
  const bytes = Buffer.alloc(got * 4);
  for (let i = 0; i < got * 2; i++) bytes.writeInt16LE(block[i], 2 * i);
  chunks.push(bytes);
  frames += got;
  if (got < want) break;
}
const title = song.title;
song.free();
await writeFile(output, Buffer.concat([wavHeader(rate, frames * 4), ...chunks]));
process.stdout.write(`${output}: ${title || input}, ${(frames / rate).toFixed(2)} s\n`);
