// Kestal for JavaScript: tracker modules loaded, described and rendered by
// the library's WebAssembly build (kestal.wasm) through its C interface.
//
//     const kestal = await Kestal.create();           // Node, or a page
//     const song = kestal.load(bytes);                // Uint8Array of a module
//     const n = song.render(left, right);             // two Float32Array planes
//     song.free();
//
// Runs in Node 20, in a page and inside an AudioWorklet (which has neither
// fetch nor TextDecoder: there the caller passes the .wasm bytes to create()).
// One Kestal instance is one WebAssembly instance; songs of the same instance
// are used from the one thread that made them.

const WASI_ENOSYS = 52;
const WASI_EBADF = 8;

const SETTINGS_BYTES = 32; // kestal_settings: uint32 rate + 7 ints
const STATE_BYTES = 24; // kestal_state: 6 ints

// The library's failures, as exceptions: `code` is the library's error code
// (kestal/error.h), the message its text.
export class KestalError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'KestalError';
    this.code = code;
  }
}

// UTF-8 bytes to a string, without TextDecoder (absent in worklets).
// Malformed sequences become U+FFFD.
function decodeUtf8(bytes) {
  let out = '';
  let i = 0;
  const n = bytes.length;
  while (i < n) {
    const b = bytes[i++];
    let cp = 0xfffd;
    if (b < 0x80) {
      cp = b;
    } else {
      const extra = b >= 0xf0 && b < 0xf5 ? 3 : b >= 0xe0 ? (b < 0xf0 ? 2 : -1) : b >= 0xc2 ? 1 : -1;
      if (extra > 0 && i + extra <= n) {
        let v = b & (0x3f >> extra);
        let ok = true;
        for (let k = 0; k < extra; k++) {
          const c = bytes[i + k];
          if ((c & 0xc0) !== 0x80) { ok = false; break; }
          v = (v << 6) | (c & 0x3f);
        }
        const min = extra === 1 ? 0x80 : extra === 2 ? 0x800 : 0x10000;
        if (ok && v >= min && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
          cp = v;
          i += extra;
        }
      }
    }
    out += String.fromCodePoint(cp);
  }
  return out;
}

// URL is missing in AudioWorklet scopes.
const isUrl = (v) => typeof URL !== 'undefined' && v instanceof URL;

async function defaultWasmBytes() {
  const url = new URL('../dist/kestal.wasm', import.meta.url);
  if (url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`kestal.wasm: HTTP ${response.status} from ${url}`);
  return response.arrayBuffer();
}

// The engines by name, as the settings give them.
const ENGINES = ['standard', 'hq'];

export class Kestal {
  // Use Kestal.create(); the constructor takes an instantiated module.
  constructor(instance) {
    this._exports = instance.exports;
    this._memory = instance.exports.memory;
    this._u8 = null;
    this._refresh();
    this._songs = new Set();
    this._stderr = '';
  }

  // Makes an instance. `options.wasm`: the module's bytes (ArrayBuffer or a
  // typed array), a compiled WebAssembly.Module, or a URL / file path of the
  // .wasm; without it, dist/kestal.wasm next to this package.
  static async create(options = {}) {
    let source = options.wasm;
    if (source === undefined) source = await defaultWasmBytes();
    else if (typeof source === 'string' || isUrl(source)) {
      const remote = isUrl(source) ? source.protocol !== 'file:' : /^(https?|blob|data):/i.test(source);
      if (remote) {
        const response = await fetch(source);
        if (!response.ok) throw new Error(`kestal.wasm: HTTP ${response.status} from ${source}`);
        source = await response.arrayBuffer();
      } else {
        const { readFile } = await import('node:fs/promises');
        source = await readFile(source);
      }
    }
    const module = source instanceof WebAssembly.Module ? source : await WebAssembly.compile(source);
    let kestal = null;
    const imports = buildImports(module, () => kestal);
    const instance = await WebAssembly.instantiate(module, imports);
    kestal = new Kestal(instance);
    if (instance.exports._initialize) instance.exports._initialize();
    return kestal;
  }

  _refresh() {
    if (this._u8 === null || this._u8.buffer !== this._memory.buffer) {
      this._u8 = new Uint8Array(this._memory.buffer);
      this._dv = new DataView(this._memory.buffer);
    }
  }

  _string(ptr) {
    if (ptr === 0) return '';
    this._refresh();
    let end = ptr;
    while (this._u8[end] !== 0) end++;
    return decodeUtf8(this._u8.subarray(ptr, end));
  }

  _alloc(bytes) {
    const ptr = this._exports.malloc(Math.max(1, bytes));
    if (ptr === 0) throw new KestalError('out of memory', -1);
    this._refresh();
    return ptr;
  }

  // The library's text for an error code.
  errorText(code) {
    return this._string(this._exports.kestal_error_text(code));
  }

  // The default settings: { rate, engine, interpolation, separation, gain,
  // reverb, surround, repeat }.
  defaultSettings() {
    const p = this._alloc(SETTINGS_BYTES);
    try {
      this._exports.kestal_settings_default(p);
      return this._readSettings(p);
    } finally {
      this._exports.free(p);
    }
  }

  _readSettings(p) {
    this._refresh();
    const dv = this._dv;
    return {
      rate: dv.getUint32(p, true),
      engine: ENGINES[dv.getInt32(p + 4, true) ? 1 : 0],
      interpolation: dv.getInt32(p + 8, true) !== 0,
      separation: dv.getInt32(p + 12, true),
      gain: dv.getInt32(p + 16, true),
      reverb: dv.getInt32(p + 20, true),
      surround: dv.getInt32(p + 24, true) !== 0,
      repeat: dv.getInt32(p + 28, true),
    };
  }

  // Loads a module from its bytes (a Uint8Array, ArrayBuffer or another
  // typed array; copied). `settings` overrides the defaults field by field;
  // an unknown engine or a field that is not a number is a TypeError, and a
  // value out of range the library's settings error. Throws KestalError
  // with the library's text when no format accepts the data.
  load(bytes, settings = {}) {
    const data = bytes instanceof Uint8Array ? bytes
      : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
        : bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : null;
    if (data === null) throw new TypeError('load: expected the bytes of a module (Uint8Array or ArrayBuffer)');
    const s = { ...this.defaultSettings(), ...settings };
    if (!ENGINES.includes(s.engine)) throw new TypeError(`load: engine must be one of ${ENGINES.join(', ')}`);
    for (const key of ['rate', 'separation', 'gain', 'reverb', 'repeat']) {
      if (!Number.isInteger(s[key])) throw new TypeError(`load: ${key} must be an integer`);
    }
    const e = this._exports;
    const sp = this._alloc(SETTINGS_BYTES);
    const ep = this._alloc(4);
    const dp = this._alloc(data.length);
    try {
      this._u8.set(data, dp);
      const dv = this._dv;
      dv.setUint32(sp, s.rate >>> 0, true);
      dv.setInt32(sp + 4, s.engine === 'hq' ? 1 : 0, true);
      dv.setInt32(sp + 8, s.interpolation ? 1 : 0, true);
      dv.setInt32(sp + 12, s.separation, true);
      dv.setInt32(sp + 16, s.gain, true);
      dv.setInt32(sp + 20, s.reverb, true);
      dv.setInt32(sp + 24, s.surround ? 1 : 0, true);
      dv.setInt32(sp + 28, s.repeat, true);
      dv.setInt32(ep, 0, true);
      const handle = e.kestal_load_memory(dp, data.length, sp, ep);
      this._refresh();
      if (handle === 0) {
        const code = this._dv.getInt32(ep, true);
        throw new KestalError(this.errorText(code), code);
      }
      const song = new Song(this, handle);
      this._songs.add(song);
      return song;
    } finally {
      e.free(dp);
      e.free(ep);
      e.free(sp);
    }
  }
}

// The imports of kestal.wasm: the three the library's code calls on the web
// (fd_write for diagnostics, proc_exit, the memory-growth notice) and, for
// the file functions linked in but never reached from memory, answers that
// the call is not supported.
function buildImports(module, owner) {
  const imports = {};
  for (const { module: ns, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') continue;
    imports[ns] ??= {};
    let fn;
    if (name === 'fd_write') {
      fn = (fd, iovs, iovsLen, written) => {
        const k = owner();
        if (k === null) return WASI_EBADF;
        k._refresh();
        const dv = k._dv;
        let total = 0;
        let text = '';
        for (let i = 0; i < iovsLen; i++) {
          const base = dv.getUint32(iovs + 8 * i, true);
          const len = dv.getUint32(iovs + 8 * i + 4, true);
          text += decodeUtf8(k._u8.subarray(base, base + len));
          total += len;
        }
        if (fd === 1 || fd === 2) k._stderr = (k._stderr + text).slice(-4096);
        dv.setUint32(written, total, true);
        return 0;
      };
    } else if (name === 'proc_exit') {
      fn = (code) => { throw new KestalError(`kestal.wasm exited (${code})`, -1); };
    } else if (name === 'emscripten_notify_memory_growth') {
      fn = () => { const k = owner(); if (k !== null) k._refresh(); };
    } else if (ns === 'wasi_snapshot_preview1') {
      fn = () => WASI_ENOSYS;
    } else {
      fn = () => -WASI_ENOSYS;
    }
    imports[ns][name] = fn;
  }
  return imports;
}

// Frames a song renders per call into its own buffer in the instance.
const CHUNK_FRAMES = 4096;

// A loaded module. Made by Kestal.load, released by free().
export class Song {
  constructor(kestal, handle) {
    this._k = kestal;
    this._h = handle;
    this._buf = kestal._alloc(CHUNK_FRAMES * 2 * 4);
    this._scratch = kestal._alloc(Math.max(SETTINGS_BYTES, STATE_BYTES, 8));
    this._stateAt = -1;
    this._state = null;
    this._views = null; // views over _buf, made again when the memory grows
  }

  // Float32Array and Int16Array views over the song's render buffer (no
  // allocation per render call, which the audio thread makes every quantum).
  _bufferViews() {
    const memory = this._k._memory.buffer;
    if (this._views === null || this._views.memory !== memory) {
      this._views = {
        memory,
        f32: new Float32Array(memory, this._buf, CHUNK_FRAMES * 2),
        s16: new Int16Array(memory, this._buf, CHUNK_FRAMES * 2),
      };
    }
    return this._views;
  }

  _handle() {
    if (this._h === 0) throw new KestalError('the song was freed', -1);
    return this._h;
  }

  _check(result, what) {
    if (result < 0) {
      const e = this._k._exports;
      const code = e.kestal_last_error(this._h);
      const text = this._k._string(e.kestal_last_error_text(this._h));
      throw new KestalError(text || `${what} failed`, code);
    }
    return result;
  }

  // Renders into two Float32Array planes (left, right) of the same length,
  // or, with one argument, into an interleaved stereo Float32Array
  // (2 values a frame). Returns the frames written: fewer than asked once the
  // song has ended, 0 after that. The result does not depend on how the
  // caller slices its calls.
  render(left, right) {
    const h = this._handle();
    const k = this._k;
    const interleaved = right === undefined;
    if (!(left instanceof Float32Array) || (!interleaved && !(right instanceof Float32Array))) {
      throw new TypeError('render: expected Float32Array output');
    }
    const frames = interleaved ? left.length >> 1 : Math.min(left.length, right.length);
    let done = 0;
    while (done < frames) {
      const want = Math.min(CHUNK_FRAMES, frames - done);
      const got = k._exports.kestal_render_float(h, this._buf, want, 2);
      const src = this._bufferViews().f32;
      if (interleaved) {
        left.set(got === CHUNK_FRAMES ? src : src.subarray(0, got * 2), done * 2);
      } else {
        for (let i = 0; i < got; i++) {
          left[done + i] = src[2 * i];
          right[done + i] = src[2 * i + 1];
        }
      }
      done += got;
      if (got < want) break;
    }
    this._stateAt = -1;
    return done;
  }

  // Renders 16-bit frames into an Int16Array, interleaved stereo (channels
  // 2) or mono (1): out.length / channels frames at most. Returns the frames
  // written.
  renderInt16(out, channels = 2) {
    const h = this._handle();
    const k = this._k;
    if (!(out instanceof Int16Array)) throw new TypeError('renderInt16: expected an Int16Array');
    if (channels !== 1 && channels !== 2) throw new RangeError('renderInt16: channels must be 1 or 2');
    const frames = Math.floor(out.length / channels);
    let done = 0;
    while (done < frames) {
      const want = Math.min(CHUNK_FRAMES, frames - done);
      const got = k._exports.kestal_render_int16(h, this._buf, want, channels);
      const src = this._bufferViews().s16;
      out.set(got * channels === src.length ? src : src.subarray(0, got * channels), done * channels);
      done += got;
      if (got < want) break;
    }
    this._stateAt = -1;
    return done;
  }

  get title() { return this._k._string(this._k._exports.kestal_title(this._handle())); }
  get tracker() { return this._k._string(this._k._exports.kestal_tracker(this._handle())); }
  get format() { return this._k._string(this._k._exports.kestal_format(this._handle())); }
  get message() { return this._k._string(this._k._exports.kestal_message(this._handle())); }
  get channels() { return this._k._exports.kestal_channels(this._handle()); }

  // Instrument and sample names (arrays of strings).
  get instruments() { return this._names('kestal_instrument_count', 'kestal_instrument_name'); }
  get samples() { return this._names('kestal_sample_count', 'kestal_sample_name'); }
  _names(count, name) {
    const e = this._k._exports;
    const h = this._handle();
    const out = [];
    for (let i = 0, n = e[count](h); i < n; i++) out.push(this._k._string(e[name](h, i)));
    return out;
  }

  // Seconds: the whole length (repeats included) and the time rendered.
  get duration() { return this._check(this._k._exports.kestal_duration(this._handle()), 'duration'); }
  get position() { return this._k._exports.kestal_position(this._handle()); }

  // Puts the song where a render from the start is at `seconds`.
  seek(seconds) {
    if (typeof seconds !== 'number' || Number.isNaN(seconds)) throw new TypeError('seek: seconds must be a number');
    this._check(this._k._exports.kestal_seek(this._handle(), Math.max(0, seconds)), 'seek');
    this._stateAt = -1;
  }

  // The number of subsongs (at least 1), the length of one, and the choice
  // of one (-1: all back to back) from its start.
  get subsongs() { return this._k._exports.kestal_subsong_count(this._handle()); }
  subsongDuration(index) { return this._k._exports.kestal_subsong_duration(this._handle(), index); }
  selectSubsong(index) {
    if (!Number.isInteger(index)) throw new TypeError('selectSubsong: index must be an integer');
    this._check(this._k._exports.kestal_select_subsong(this._handle(), index), 'selectSubsong');
    this._stateAt = -1;
  }

  // The live state after the last render: { order, pattern, row, speed,
  // tempo, voices }.
  get state() {
    if (this._stateAt !== 0 || this._state === null) {
      const k = this._k;
      k._exports.kestal_get_state(this._handle(), this._scratch);
      k._refresh();
      const dv = k._dv;
      const p = this._scratch;
      this._state = {
        order: dv.getInt32(p, true), pattern: dv.getInt32(p + 4, true), row: dv.getInt32(p + 8, true),
        speed: dv.getInt32(p + 12, true), tempo: dv.getInt32(p + 16, true), voices: dv.getInt32(p + 20, true),
      };
      this._stateAt = 0;
    }
    return this._state;
  }
  get order() { return this.state.order; }
  get pattern() { return this.state.pattern; }
  get row() { return this.state.row; }

  // The settings the song was loaded with.
  get settings() {
    this._k._exports.kestal_get_settings(this._handle(), this._scratch);
    return this._k._readSettings(this._scratch);
  }

  // Per-channel levels after the last render: a Float32Array of left,
  // right pairs (0..1), two values a channel. `out` may be given to reuse.
  channelLevels(out) {
    const k = this._k;
    const h = this._handle();
    const n = k._exports.kestal_channels(h);
    const levels = out instanceof Float32Array && out.length >= 2 * n ? out : new Float32Array(2 * n);
    const p = this._scratch;
    for (let c = 0; c < n; c++) {
      k._exports.kestal_channel_level(h, c, p, p + 4);
      k._refresh();
      levels[2 * c] = k._dv.getFloat32(p, true);
      levels[2 * c + 1] = k._dv.getFloat32(p + 4, true);
    }
    return levels;
  }

  // Mutes or unmutes a channel (0-based); solo(-1) unmutes all.
  mute(channel, muted = true) {
    if (this._k._exports.kestal_mute(this._handle(), channel, muted ? 1 : 0) < 0) {
      throw new RangeError(`mute: no channel ${channel}`);
    }
  }
  muted(channel) { return this._k._exports.kestal_muted(this._handle(), channel) === 1; }
  solo(channel) {
    if (this._k._exports.kestal_solo(this._handle(), channel) < 0) throw new RangeError(`solo: no channel ${channel}`);
  }

  // Tempo and pitch factors, 0.25..4.
  set tempoFactor(f) { this._check(this._k._exports.kestal_set_tempo_factor(this._handle(), f), 'tempoFactor'); }
  set pitchFactor(f) { this._check(this._k._exports.kestal_set_pitch_factor(this._handle(), f), 'pitchFactor'); }

  // Releases the song; further calls throw. A second free() does nothing.
  free() {
    if (this._h === 0) return;
    const e = this._k._exports;
    e.kestal_free(this._h);
    e.free(this._buf);
    e.free(this._scratch);
    this._h = 0;
    this._k._songs.delete(this);
  }
}

export default Kestal;
