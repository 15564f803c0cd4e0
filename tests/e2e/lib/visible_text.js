// What a German page shows must be German texts of its own: a visible text that is a
// text key (a missing text shows its key) or an English message of the back end or
// its HTTP library is a fault. Text behind a closed "Details" toggle, in form fields
// and in the file path line does not count.
import fs from 'node:fs';
import path from 'node:path';
import { ROOT } from './karvelt.js';

const TEXTS_DIR = path.join(ROOT, 'web_creator/js/texts');

let keys = null;
async function allKeys() {
  if (keys) return keys;
  const out = new Set();
  for (const file of fs.readdirSync(TEXTS_DIR).filter((f) => f.endsWith('.js'))) {
    const mod = await import(path.join(TEXTS_DIR, file));
    for (const k of Object.keys(mod.default.de)) out.add(k);
  }
  keys = [...out];
  return keys;
}

export const ENGLISH_BACKEND = /couldn'?t connect|could not resolve|connection (?:error|refused|reset)|timed out|timeout was reached|error code: \d|internal server error|invalid api key|failed to fetch|not found|unauthorized/i;

// The visible texts of the page that are text keys or English back-end messages.
export async function visibleTextProblems(page) {
  const list = await allKeys();
  return page.evaluate(({ list, english }) => {
    const keySet = new Set(list);
    const englishRe = new RegExp(english, 'i');
    const problems = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      if (!text) continue;
      const el = n.parentElement;
      if (!el || el.closest('script, style, template, .viewer-doc-path, [hidden]')) continue;
      const closed = el.closest('details:not([open])');
      if (closed && !el.closest('summary')) continue;
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (!box.width || !box.height || style.visibility === 'hidden' || style.display === 'none') continue;
      if (keySet.has(text)) problems.push(`key: ${text}`);
      else if (englishRe.test(text)) problems.push(`english: ${text}`);
    }
    for (const input of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (keySet.has(input.placeholder)) problems.push(`key (placeholder): ${input.placeholder}`);
    }
    for (const node of document.querySelectorAll('[title], [aria-label]')) {
      for (const attr of ['title', 'aria-label']) {
        const v = node.getAttribute(attr);
        if (v && keySet.has(v)) problems.push(`key (${attr}): ${v}`);
      }
    }
    return problems;
  }, { list, english: ENGLISH_BACKEND.source });
}
