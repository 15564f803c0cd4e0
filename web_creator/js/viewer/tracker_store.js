// Where the initiative tracker's state lives: this origin's localStorage, so it
// survives closing and reopening the viewer and other viewer windows follow it (the
// 'storage' event). A saved session carries a copy and puts it back through
// replaceTracker(), which the DM screen hears on trackerEvents ('replaced').
import { emptyState, restoreState } from '../lib/tracker.js';

export const STORE_KEY = 'karvelt.dm.tracker';
export const trackerEvents = new EventTarget();

export function loadTracker() {
  try {
    return restoreState(JSON.parse(localStorage.getItem(STORE_KEY) || 'null'));
  } catch {
    return emptyState();   // a damaged entry starts a fresh fight
  }
}

export function saveTracker(state) {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(state)); } catch { /* storage off */ }
}

export function replaceTracker(state) {
  const next = restoreState(state);
  saveTracker(next);
  trackerEvents.dispatchEvent(new CustomEvent('replaced', { detail: next }));
  return next;
}
