// Shared parts of the library pages: path helpers, the stylesheet and the image
// references of cards (a URL, a data URL, or a path that only the back end can read).
// Which folder belongs to which creator is js/entity_types.js's.
import { registerTexts, t } from '../i18n.js';
import texts from '../texts/library.js';

registerTexts(texts);
export { t };

export function baseName(path) {
  const s = String(path ?? '');
  return s.split(/[\\/]/).filter(Boolean).pop() || s;
}

export function dirName(path) {
  const s = String(path ?? '');
  const at = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return at > 0 ? s.slice(0, at) : '';
}

export function folderOf(path) {
  return baseName(dirName(path));
}

export function ensureLibraryStyles() {
  if (document.getElementById('karvelt-library-css')) return;
  const link = document.createElement('link');
  link.id = 'karvelt-library-css';
  link.rel = 'stylesheet';
  link.href = new URL('../../css/library.css', import.meta.url).href;
  document.head.append(link);
}

const imageCache = new Map();

function isAbsolutePath(p) {
  return p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\');
}

// What an <img> can show for an image reference written in an entry: remote and data
// URLs as they are; a file path (relative ones beside the entry's file) read through
// read_local_image. Answers null when there is nothing to show.
export function resolveImage(api, ref, entryPath = '') {
  const src = String(ref ?? '').trim();
  if (!src) return Promise.resolve(null);
  if (/^(https?:|data:image\/|blob:)/i.test(src)) return Promise.resolve(src);
  let file = src.replace(/^file:\/\//i, '');
  if (!isAbsolutePath(file)) {
    const dir = dirName(entryPath);
    if (!dir) return Promise.resolve(null);
    file = `${dir}/${file}`;
  }
  if (!imageCache.has(file)) {
    imageCache.set(file, api.read_local_image(file)
      .then((r) => (r && r.success && typeof r.image === 'string' ? r.image : null))
      .catch(() => null));
  }
  return imageCache.get(file);
}

export function forgetImages() {
  imageCache.clear();
}

export function errorText(err) {
  return err && err.message ? err.message : String(err);
}
