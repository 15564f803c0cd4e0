// The browser globals the page modules use that Node.js 18 (Debian 12's) does not
// offer, for the tests that import page modules under node. Import it before them.
// Newer Node versions have both, and then nothing here changes anything.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;

if (typeof globalThis.CustomEvent !== 'function') {
  globalThis.CustomEvent = class CustomEvent extends Event {
    #detail;
    constructor(type, init = {}) {
      super(type, init);
      this.#detail = init.detail ?? null;
    }
    get detail() { return this.#detail; }
  };
}
