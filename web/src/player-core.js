// The player's sound side: one song at a time rendered in 128-frame quanta,
// driven by messages. The AudioWorklet (worklet.js) runs it on the audio
// thread; the page's ScriptProcessor fallback runs it on the main thread.
//
// Messages in (from the page):
//   { type: 'init', wasm }                 the .wasm bytes (ArrayBuffer)
//   { type: 'load', id, bytes, capture }   a module; capture: frames of its
//                                          16-bit output to post back first
//   { type: 'play' } { type: 'pause' } { type: 'seek', seconds }
//   { type: 'mute', channel, muted }
// Messages out (to the page):
//   { type: 'ready' } { type: 'fatal', message }
//   { type: 'loaded', id, info } { type: 'error', id, message }
//   { type: 'status', id, position, order, row, levels, playing }
//   { type: 'ended', id } { type: 'captured', id, frames }
import { Kestal } from './kestal.js';

// Quanta between two status messages (about 46 ms at 44.1 kHz).
const STATUS_EVERY = 16;

export class PlayerCore {
  // `post(message, transfer)` sends to the page; `rate` is the output rate.
  constructor(post, rate) {
    this.post = post;
    this.rate = rate;
    this.kestal = null;
    this.song = null;
    this.id = -1;
    this.playing = false;
    this.quanta = 0;
    this.levels = null;
    this.capture = null; // { frames: Int16Array, filled }
    this.pcm = null; // Int16Array scratch of the 16-bit path
  }

  async handle(msg) {
    try {
      switch (msg.type) {
        case 'init':
          this.kestal = await Kestal.create({ wasm: msg.wasm });
          this.post({ type: 'ready' });
          break;
        case 'load':
          this.load(msg);
          break;
        case 'play':
          this.playing = this.song !== null;
          break;
        case 'pause':
          this.playing = false;
          this.sendStatus();
          break;
        case 'seek':
          if (this.song !== null) {
            this.song.seek(msg.seconds);
            this.sendStatus();
          }
          break;
        case 'mute':
          if (this.song !== null) this.song.mute(msg.channel, msg.muted);
          break;
        default:
          break;
      }
    } catch (e) {
      if (msg.type === 'init') this.post({ type: 'fatal', message: String(e && e.message ? e.message : e) });
      else this.post({ type: 'error', id: msg.id ?? this.id, message: String(e && e.message ? e.message : e) });
    }
  }

  load(msg) {
    if (this.song !== null) {
      this.song.free();
      this.song = null;
    }
    this.playing = false;
    this.id = msg.id;
    this.capture = null;
    if (this.kestal === null) throw new Error('the library is not ready');
    const song = this.kestal.load(new Uint8Array(msg.bytes), { rate: this.rate });
    this.song = song;
    this.levels = new Float32Array(2 * song.channels);
    if (msg.capture > 0) this.capture = { frames: new Int16Array(2 * msg.capture), filled: 0 };
    this.post({
      type: 'loaded',
      id: msg.id,
      info: {
        title: song.title, tracker: song.tracker, format: song.format, message: song.message,
        duration: song.duration, channels: song.channels, subsongs: song.subsongs,
      },
    });
    this.playing = true;
  }

  // Fills one quantum of the two output planes; silence when nothing plays.
  render(left, right) {
    const song = this.song;
    if (song === null || !this.playing) {
      left.fill(0);
      right.fill(0);
      return;
    }
    const frames = left.length;
    let got;
    if (this.capture !== null) {
      // The 16-bit path while a capture is asked for: the frames the page is
      // sent are the ones it hears.
      if (this.pcm === null || this.pcm.length < 2 * frames) this.pcm = new Int16Array(2 * frames);
      got = song.renderInt16(this.pcm.subarray(0, 2 * frames));
      for (let i = 0; i < got; i++) {
        left[i] = this.pcm[2 * i] / 32768;
        right[i] = this.pcm[2 * i + 1] / 32768;
      }
      const c = this.capture;
      const take = Math.min(got, c.frames.length / 2 - c.filled);
      c.frames.set(this.pcm.subarray(0, 2 * take), 2 * c.filled);
      c.filled += take;
      if (c.filled * 2 === c.frames.length || got < frames) {
        const out = c.frames.slice(0, 2 * c.filled);
        this.post({ type: 'captured', id: this.id, frames: out }, [out.buffer]);
        this.capture = null;
      }
    } else {
      got = song.render(left, right);
    }
    left.fill(0, got);
    right.fill(0, got);
    if (++this.quanta % STATUS_EVERY === 0) this.sendStatus();
    if (got < frames) {
      this.playing = false;
      this.sendStatus();
      this.post({ type: 'ended', id: this.id });
    }
  }

  sendStatus() {
    const song = this.song;
    if (song === null) return;
    const state = song.state;
    const levels = song.channelLevels(this.levels).slice();
    this.post({
      type: 'status', id: this.id, position: song.position, order: state.order, row: state.row,
      levels, playing: this.playing,
    }, [levels.buffer]);
  }
}
