// Names that become file names. The library turns a name into a file base name by
// dropping the characters a file name cannot hold (creators/common.js
// sanitizeFilename mirrors it); a name that starts with dots, or with characters
// that are dropped before its first dot, would become a hidden dot-file
// ("../../etc/passwd" → "....etcpasswd.md"). Such a leading run is taken off the name
// before it is saved.
const LEADING = /^[\s.<>:"/\\|?*\u0000-\u001f\u007f\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

export function withoutLeadingDots(name) {
  const s = String(name ?? '');
  return LEADING.test(s) ? s.replace(LEADING, '') : s;
}
