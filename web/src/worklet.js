// The AudioWorklet processor of the player page: the page posts it the
// .wasm bytes (worklets have no fetch), then modules; it renders each
// 128-frame quantum on the audio thread (player-core.js).
import { PlayerCore } from './player-core.js';

class KestalProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    // `sampleRate` is the worklet scope's global: the context's rate.
    this.core = new PlayerCore((message, transfer) => this.port.postMessage(message, transfer ?? []), sampleRate);
    this.port.onmessage = (event) => this.core.handle(event.data);
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (out.length >= 2) {
      this.core.render(out[0], out[1]);
    } else if (out.length === 1) {
      this.core.render(out[0], new Float32Array(out[0].length));
    }
    return true;
  }
}

registerProcessor('kestal-player', KestalProcessor);
