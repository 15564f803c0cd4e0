// The pages' languages: German first, English when the `lang` setting is "en".
// Every module registers its own table ({de: {...}, en: {...}}); t(key) looks in the
// current language, then in German, then answers the key itself, so a missing text
// shows up as its key instead of breaking the page.
//
// Markup can carry its texts as keys: data-i18n (text content), data-i18n-title,
// data-i18n-aria-label, data-i18n-placeholder; applyTexts(root) fills them.

const LANGS = ['de', 'en'];
const tables = { de: Object.create(null), en: Object.create(null) };
// key → the language table that brought it, so a second module claiming the same key
// is caught instead of silently changing another module's text.
const owners = { de: new Map(), en: new Map() };
let current = 'de';

// Fires 'lang-changed' (detail: {lang}) after setLang switched the language.
export const i18nEvents = new EventTarget();

export function normalizeLang(value) {
  return value === 'en' ? 'en' : 'de';
}

// Adds a module's table. The same table may be registered again (several modules of
// an area import it); a key that another table already holds is refused with an
// error naming it, and nothing of the refused table is added.
export function registerTexts(texts) {
  if (!texts) return;
  const src = texts.default && !texts.de ? texts.default : texts;
  const clashes = [];
  for (const lang of LANGS) {
    const table = src[lang];
    if (!table || typeof table !== 'object') continue;
    for (const key of Object.keys(table)) {
      const owner = owners[lang].get(key);
      if (owner !== undefined && owner !== table) clashes.push(`${lang}:${key}`);
    }
  }
  if (clashes.length) {
    const error = new Error(`i18n: text keys already registered by another module: ${clashes.join(', ')}`);
    console.error(error.message);
    throw error;
  }
  for (const lang of LANGS) {
    const table = src[lang];
    if (!table || typeof table !== 'object') continue;
    for (const [key, text] of Object.entries(table)) {
      owners[lang].set(key, table);
      tables[lang][key] = text;
    }
  }
}

export function t(key, vars) {
  let text = tables[current][key];
  if (text === undefined) text = tables.de[key];
  if (text === undefined) return String(key);
  if (vars) text = text.replace(/\{(\w+)\}/g, (m, name) => (vars[name] !== undefined ? String(vars[name]) : m));
  return text;
}

export function hasText(key) {
  return key in tables[current] || key in tables.de;
}

export function getLang() {
  return current;
}

// Switches the language of every later t() call and tells the page. Storing the
// choice is the caller's business (set_setting('lang', ...)).
export function setLang(lang) {
  const next = normalizeLang(lang);
  const changed = next !== current;
  current = next;
  if (typeof document !== 'undefined') document.documentElement.lang = next;
  if (changed) i18nEvents.dispatchEvent(new CustomEvent('lang-changed', { detail: { lang: next } }));
  return changed;
}

const ATTRS = [
  ['i18nTitle', 'title'],
  ['i18nAriaLabel', 'aria-label'],
  ['i18nPlaceholder', 'placeholder'],
];

const MARKED = '[data-i18n],[data-i18n-title],[data-i18n-aria-label],[data-i18n-placeholder]';

export function applyTexts(root = document) {
  const all = root.querySelectorAll(MARKED);
  const nodes = root.nodeType === 1 && root.matches(MARKED) ? [root, ...all] : all;
  for (const el of nodes) {
    if (el.dataset.i18n) el.textContent = t(el.dataset.i18n);
    for (const [prop, attr] of ATTRS) {
      if (el.dataset[prop]) el.setAttribute(attr, t(el.dataset[prop]));
    }
  }
}
