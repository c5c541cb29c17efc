// Types of the Kestal JavaScript package (src/kestal.js).

/** The library's failure: `code` is its error code, `message` its text. */
export class KestalError extends Error {
  readonly code: number;
  constructor(message: string, code: number);
}

/** How a song renders; fixed at load. */
export interface Settings {
  /** Output rate in Hz, 8000..192000 (44100). */
  rate: number;
  /** 'standard' or 'hq' (the 4x-oversampling engine) ('standard'). */
  engine: 'standard' | 'hq';
  /** Linear interpolation (true). */
  interpolation: boolean;
  /** Stereo separation 0..128 (128). */
  separation: number;
  /** Master volume 0..128 (128). */
  gain: number;
  /** Reverb 0..15 (0). */
  reverb: number;
  /** Surround panning as out-of-phase stereo (true). */
  surround: boolean;
  /** 0 plays once, N >= 1 plays N + 1 times, -1 for ever (0). */
  repeat: number;
}

/** What a display shows of a song after the last render. */
export interface State {
  order: number;
  pattern: number;
  row: number;
  speed: number;
  tempo: number;
  voices: number;
}

export interface CreateOptions {
  /** The .wasm: its bytes, a compiled module, or a URL or file path
   *  (default: dist/kestal.wasm of this package). */
  wasm?: BufferSource | WebAssembly.Module | URL | string;
}

export class Kestal {
  /** Instantiates the WebAssembly module. */
  static create(options?: CreateOptions): Promise<Kestal>;
  /** Loads a module from its bytes (copied). Throws KestalError when no
   *  format accepts them, TypeError for malformed settings. */
  load(bytes: Uint8Array | ArrayBuffer | ArrayBufferView, settings?: Partial<Settings>): Song;
  /** The library's text of an error code. */
  errorText(code: number): string;
  /** The default settings. */
  defaultSettings(): Settings;
}

/** A loaded module; release it with free(). */
export class Song {
  /** Renders into two planes (left, right), or interleaved stereo with one
   *  argument; returns the frames written (fewer once the song ends). */
  render(left: Float32Array, right?: Float32Array): number;
  /** Renders 16-bit interleaved frames (channels 1 or 2). */
  renderInt16(out: Int16Array, channels?: 1 | 2): number;
  readonly title: string;
  readonly tracker: string;
  readonly format: string;
  readonly message: string;
  /** Number of module channels. */
  readonly channels: number;
  readonly instruments: string[];
  readonly samples: string[];
  /** Length in seconds, repeats included. */
  readonly duration: number;
  /** Seconds rendered so far. */
  readonly position: number;
  seek(seconds: number): void;
  readonly subsongs: number;
  subsongDuration(index: number): number;
  /** Plays subsong `index` (-1: all back to back) from its start. */
  selectSubsong(index: number): void;
  readonly state: State;
  readonly order: number;
  readonly pattern: number;
  readonly row: number;
  readonly settings: Settings;
  /** Left, right pairs 0..1, two values per channel. */
  channelLevels(out?: Float32Array): Float32Array;
  mute(channel: number, muted?: boolean): void;
  muted(channel: number): boolean;
  /** Mutes all channels but one; -1 unmutes all. */
  solo(channel: number): void;
  /** Tempo and pitch as written scaled by 0.25..4 (write-only). */
  set tempoFactor(factor: number);
  set pitchFactor(factor: number);
  free(): void;
}

export default Kestal;
