// Dice notation parser and roller. Pure: no DOM, no globals besides `crypto` for the
// default random source, so the same module runs in the page and under node --test.
//
// Notation (case-insensitive, blanks ignored, "w" accepted for "d" as German tables write it):
//   expr   := term (("+" | "-") term)*
//   term   := dice | integer | "adv" | "dis"
//   dice   := [count] "d" (sides | "%") [keep]
//   keep   := ("kh" | "kl" | "dh" | "dl" | "k" | "d") [integer]      // "k" = kh, "d" = dl
// "adv" and "dis" stand for 2d20kh1 and 2d20kl1 (advantage, disadvantage). Written
// before or after a whole expression, separated by a blank ("1d20+5 adv", "dis 1d20-1",
// "+3 vorteil"), they turn its d20 roll into that roll with advantage or disadvantage
// (a modifier alone becomes a d20 test; dice other than one d20 cannot take them).
//
// Limits keep a typo from freezing the page and answer with a clear message: at most
// MAX_DICE dice in one term, MAX_TOTAL_DICE in the whole expression, MAX_SIDES sides.
//
// A random source is a function answering a uniformly distributed whole number in
// [0, 2^32). Faces are drawn from it by rejection sampling, so every face of every die
// is equally likely whatever the number of sides (no modulo bias).

export const MAX_DICE = 100;
export const MAX_TOTAL_DICE = 200;
export const MAX_SIDES = 1000;
export const MAX_TERMS = 50;

const RANGE = 2 ** 32;

export class DiceError extends Error {
  constructor(code, detail = '') {
    super(detail ? `${code}: ${detail}` : code);
    this.code = code;          // 'empty' | 'syntax' | 'too_many_dice' | 'too_many_total' | 'too_many_sides' | 'too_many_terms' | 'keep_range' | 'source'
    this.detail = detail;
  }
}

// The browser's and node's CSPRNG, buffered so one roll of 100 dice costs one call.
export function cryptoSource() {
  const buf = new Uint32Array(64);
  let pos = buf.length;
  return () => {
    if (pos >= buf.length) { globalThis.crypto.getRandomValues(buf); pos = 0; }
    return buf[pos++];
  };
}

// Reproducible source (mulberry32) for tests and demonstrations; never for play.
export function seededSource(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
}

// One face 1..sides. Values at or above the largest multiple of `sides` below 2^32 are
// drawn again; a source that keeps answering only such values is broken, not unlucky.
export function randomInt(sides, source) {
  if (!Number.isInteger(sides) || sides < 1) throw new DiceError('syntax', `sides ${sides}`);
  const limit = RANGE - (RANGE % sides);
  for (let attempt = 0; attempt < 1000; attempt++) {
    const x = source();
    if (!Number.isInteger(x) || x < 0 || x >= RANGE) throw new DiceError('source', String(x));
    if (x < limit) return (x % sides) + 1;
  }
  throw new DiceError('source', 'no usable value');
}

const TOKEN = /\s*(?:(\d*)\s*[dw]\s*(\d+|%)(?:(kh|kl|dh|dl|k|d)(\d*))?|(\d+)|(adv|vorteil|dis|nachteil)|([+-]))/giy;

const MODE_WORD = '(adv|vorteil|dis|nachteil)';
const MODE_AFTER = new RegExp(`^(.*\\S)\\s+${MODE_WORD}$`, 'i');
const MODE_BEFORE = new RegExp(`^${MODE_WORD}\\s+(\\S.*)$`, 'i');

// Parses notation into terms: {sign: 1|-1, kind: 'dice', count, sides, keep: {mode, n}|null}
// or {sign, kind: 'const', value}. Throws DiceError.
export function parse(notation) {
  const text = String(notation ?? '').trim();
  if (!text) throw new DiceError('empty');
  const after = MODE_AFTER.exec(text);
  const before = after ? null : MODE_BEFORE.exec(text);
  if (after || before) {
    const expr = after ? after[1] : before[2];
    const word = after ? after[2] : before[1];
    return withMode(parseTerms(expr), /^(adv|vorteil)$/i.test(word) ? 'kh' : 'kl');
  }
  return parseTerms(text);
}

// The expression's single d20 rolled twice, keeping the higher ('kh') or lower ('kl').
function withMode(terms, mode) {
  const at = terms.findIndex((x) => x.kind === 'dice' && x.sides === 20);
  const d20 = { kind: 'dice', count: 2, sides: 20, keep: { mode, n: 1 } };
  if (at < 0) {
    // A modifier alone becomes a d20 test; other dice cannot roll with advantage.
    if (terms.some((x) => x.kind === 'dice')) throw new DiceError('syntax', formatTerms(terms));
    return checkTotal([{ sign: 1, ...d20 }, ...terms]);
  }
  const term = terms[at];
  if (term.count !== 1 || term.keep || terms.some((x, i) => i !== at && x.kind === 'dice' && x.sides === 20)) {
    throw new DiceError('syntax', formatTerm(term));
  }
  const out = terms.slice();
  out[at] = { sign: term.sign, ...d20 };
  return checkTotal(out);
}

function checkTotal(terms) {
  const dice = terms.reduce((n, x) => n + (x.kind === 'dice' ? x.count : 0), 0);
  if (dice > MAX_TOTAL_DICE) throw new DiceError('too_many_total', String(dice));
  return terms;
}

function parseTerms(text) {
  const terms = [];
  let sign = 1;
  let expectTerm = true;
  TOKEN.lastIndex = 0;
  while (TOKEN.lastIndex < text.length) {
    const at = TOKEN.lastIndex;
    const m = TOKEN.exec(text);
    if (!m) throw new DiceError('syntax', text.slice(at).trim());
    if (m[7]) {                                   // an operator
      if (!expectTerm && terms.length) { sign = m[7] === '-' ? -1 : 1; expectTerm = true; continue; }
      if (expectTerm && terms.length === 0) { sign = m[7] === '-' ? -1 : 1; continue; } // leading sign
      throw new DiceError('syntax', text.slice(at).trim());
    }
    if (!expectTerm) throw new DiceError('syntax', text.slice(at).trim());
    terms.push(termFrom(m, sign));
    if (terms.length > MAX_TERMS) throw new DiceError('too_many_terms');
    sign = 1;
    expectTerm = false;
  }
  if (expectTerm) throw new DiceError('syntax', text);
  return checkTotal(terms);
}

function termFrom(m, sign) {
  if (m[5] !== undefined) return { sign, kind: 'const', value: Number(m[5]) };
  if (m[6] !== undefined) {
    const adv = /^(adv|vorteil)$/i.test(m[6]);
    return { sign, kind: 'dice', count: 2, sides: 20, keep: { mode: adv ? 'kh' : 'kl', n: 1 } };
  }
  const count = m[1] === '' ? 1 : Number(m[1]);
  const sides = m[2] === '%' ? 100 : Number(m[2]);
  if (count < 1 || sides < 1) throw new DiceError('syntax', m[0].trim());
  if (count > MAX_DICE) throw new DiceError('too_many_dice', String(count));
  if (sides > MAX_SIDES) throw new DiceError('too_many_sides', String(sides));
  let keep = null;
  if (m[3]) {
    let mode = m[3].toLowerCase();
    if (mode === 'k') mode = 'kh';
    if (mode === 'd') mode = 'dl';
    const n = m[4] === '' ? 1 : Number(m[4]);
    if (n > count) throw new DiceError('keep_range', m[0].trim());
    keep = { mode, n };
  }
  return { sign, kind: 'dice', count, sides, keep };
}

// Marks which of the rolled faces count. Ties are broken by position, so "4d6kh3" of
// [3, 3, 3, 1] keeps the first three 3s and drops the 1.
function applyKeep(values, keep) {
  const kept = values.map(() => true);
  if (!keep) return kept;
  const order = values.map((v, i) => i);
  const asc = (a, b) => values[a] - values[b] || a - b;
  const desc = (a, b) => values[b] - values[a] || a - b;
  const { mode, n } = keep;
  let drop;
  if (mode === 'kh') drop = order.sort(desc).slice(n);
  else if (mode === 'kl') drop = order.sort(asc).slice(n);
  else if (mode === 'dh') drop = order.sort(desc).slice(0, n);
  else drop = order.sort(asc).slice(0, n);   // dl
  for (const i of drop) kept[i] = false;
  return kept;
}

export function formatTerm(term) {
  if (term.kind === 'const') return String(term.value);
  const keep = term.keep ? `${term.keep.mode}${term.keep.n}` : '';
  return `${term.count}d${term.sides}${keep}`;
}

export function formatTerms(terms) {
  return terms.map((t, i) => (i === 0 ? (t.sign < 0 ? '-' : '') : (t.sign < 0 ? ' - ' : ' + ')) + formatTerm(t)).join('');
}

// Rolls parsed terms or notation text. Answers
// {notation, total, terms: [{...term, rolls: [{value, kept}], subtotal}], detail}
export function roll(notation, source = cryptoSource()) {
  const terms = typeof notation === 'string' ? parse(notation) : notation;
  let total = 0;
  const rolled = terms.map((term) => {
    if (term.kind === 'const') {
      total += term.sign * term.value;
      return { ...term, rolls: [], subtotal: term.value };
    }
    const values = [];
    for (let i = 0; i < term.count; i++) values.push(randomInt(term.sides, source));
    const kept = applyKeep(values, term.keep);
    const rolls = values.map((value, i) => ({ value, kept: kept[i] }));
    const subtotal = rolls.reduce((s, r) => s + (r.kept ? r.value : 0), 0);
    total += term.sign * subtotal;
    return { ...term, rolls, subtotal };
  });
  return { notation: formatTerms(terms), total, terms: rolled, detail: describe(rolled) };
}

// "4d6kh3 [6, 5, 3, (1)] + 2" — dropped dice in parentheses.
export function describe(rolledTerms) {
  return rolledTerms.map((t, i) => {
    const op = i === 0 ? (t.sign < 0 ? '-' : '') : (t.sign < 0 ? ' - ' : ' + ');
    if (t.kind === 'const') return op + t.value;
    const faces = t.rolls.map((r) => (r.kept ? String(r.value) : `(${r.value})`)).join(', ');
    return `${op}${formatTerm(t)} [${faces}]`;
  }).join('');
}

// A d20 test with a modifier in one of three modes: 'normal', 'adv', 'dis'.
export function d20Notation(mode = 'normal', modifier = 0) {
  const base = mode === 'adv' ? '2d20kh1' : mode === 'dis' ? '2d20kl1' : '1d20';
  if (!modifier) return base;
  return modifier > 0 ? `${base}+${modifier}` : `${base}-${-modifier}`;
}

// Lowest and highest possible totals of parsed terms; used for the history's colouring.
export function bounds(terms) {
  let min = 0, max = 0;
  for (const t of terms) {
    const n = t.kind === 'const' ? 1 : (t.keep ? (t.keep.mode[0] === 'k' ? t.keep.n : t.count - t.keep.n) : t.count);
    const lo = t.kind === 'const' ? t.value : n;
    const hi = t.kind === 'const' ? t.value : n * t.sides;
    if (t.sign > 0) { min += lo; max += hi; } else { min -= hi; max -= lo; }
  }
  return { min, max };
}
