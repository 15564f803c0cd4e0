// Events the back end sends to every open window by evaluating
//   window.__karveltEvent && window.__karveltEvent(name, payload)
// (in the desktop window directly, in a browser over the host's event stream):
//   "library-changed"  {changes: [{kind: "written" | "removed", path}]}, every write the
//                      program makes to the library and every change made outside it;
//                      `path` is relative to the library root, with "/" separators
//   "setting-changed"  {key, value}, after any window stored a setting
//   "window-opened"    {id, kind}, after a viewer window was opened
// The function is defined as soon as this module is evaluated, and it never throws at
// the back end's script: a listener that fails is reported on the console only.
//
// pageEvents dispatches each one as a CustomEvent of the same name (detail: payload).

export const pageEvents = new EventTarget();

if (typeof window !== 'undefined' && typeof window.__karveltEvent !== 'function') {
  window.__karveltEvent = (name, payload) => {
    try {
      pageEvents.dispatchEvent(new CustomEvent(String(name), { detail: payload ?? null }));
    } catch (err) {
      console.error('[events] listener failed', err);
    }
  };
}

function slashes(p) {
  return String(p ?? '').replace(/\\/g, '/');
}

// The changes of a "library-changed" payload, each with `entry`: the relative path of
// the library entry the file belongs to (its .md file; a JSON companion counts for
// its Markdown file, a DM document for itself).
export function changesOf(detail) {
  const list = Array.isArray(detail?.changes) ? detail.changes : [];
  return list.filter((c) => c && typeof c.path === 'string' && c.path).map((c) => {
    const path = slashes(c.path).replace(/^\/+/, '');
    return { kind: c.kind === 'removed' ? 'removed' : 'written', path, entry: path.replace(/\.json$/i, '.md') };
  });
}

// Whether an absolute path (as the library listings give them) is the file `relative`
// below the library root. Paths are compared by whole components.
export function isLibraryFile(absolute, relative) {
  const a = slashes(absolute);
  const r = slashes(relative).replace(/^\/+/, '');
  if (!a || !r) return false;
  return a === r || a.endsWith(`/${r}`);
}
