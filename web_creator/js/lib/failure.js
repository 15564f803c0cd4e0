// A failure of a request that left the program (a key test, feedback, an AI call) as
// the page says it: its own sentence for each kind of failure in the chosen language,
// the technical text (often the HTTP library's English) behind a "Details" toggle.
//
// failureKind(text) → 'offline' | 'timeout' | 'key' | 'server' | 'unknown'
// failureNode(text, {lead}) → element (class "kfail", data-kind); `lead` is an optional
//   sentence in front, such as "Das Feedback konnte nicht gesendet werden."
import { t } from './table_texts.js';

const KINDS = [
  ['key', /\b40[13]\b|invalid[_ ]api[_ ]key|ungültiger api-key|authenticat|unauthori[sz]ed|invalidkey|holds blanks/i],
  ['timeout', /timed?[\s-]?out|timeout|zeitüberschreitung/i],
  ['offline', /couldn'?t connect|could not connect|failed to connect|connection (?:refused|reset|error|lost)|resolve host|network is unreachable|no route to host|econnrefused|enotfound|failed to fetch|networkerror|ssl|certificate|tls/i],
  ['server', /error code:\s*\d{3}|\bhttp\s*[45]\d\d\b|\b5\d\d\b|internal server|bad gateway|service unavailable|rate.?limit|\b429\b/i],
];

export function failureKind(text) {
  const s = String(text ?? '');
  for (const [kind, re] of KINDS) if (re.test(s)) return kind;
  return 'unknown';
}

export function failureText(text) {
  return t(`fail.${failureKind(text)}`);
}

export function failureNode(text, { lead = '' } = {}) {
  const detail = String(text ?? '').trim();
  const kind = failureKind(detail);
  const box = document.createElement('div');
  box.className = 'kfail';
  box.dataset.kind = kind;
  box.setAttribute('role', 'alert');
  const p = document.createElement('p');
  p.className = 'kfail-text';
  p.textContent = lead ? `${lead} ${t(`fail.${kind}`)}` : t(`fail.${kind}`);
  box.append(p);
  if (detail) {
    const more = document.createElement('details');
    more.className = 'kfail-details';
    const summary = document.createElement('summary');
    summary.textContent = t('fail.details');
    const code = document.createElement('code');
    code.textContent = detail;
    more.append(summary, code);
    box.append(more);
  }
  return box;
}
