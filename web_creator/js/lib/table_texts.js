// The texts of the table tools (viewer tabs that follow the library, the tracker's
// play state, failure messages, dates), registered once for every module that
// imports `t` from here, and dates in the language's own form.
import { getLang, registerTexts, t } from '../i18n.js';
import texts from '../texts/table.js';

registerTexts(texts);

export { t };

export function localeOf(lang = getLang()) {
  return lang === 'en' ? 'en-US' : 'de-DE';
}

function asDate(value) {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  const s = String(value ?? '').trim();
  if (!s) return null;
  // A bare ISO date is a calendar day, not midnight UTC.
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  const d = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])) : new Date(s);
  return Number.isNaN(d.getTime()) ? null : d;
}

// "14.03.2025" / "March 14, 2025"; text that is no date comes back unchanged.
export function formatDate(value, lang = getLang()) {
  const d = asDate(value);
  if (!d) return String(value ?? '');
  return d.toLocaleDateString(localeOf(lang), lang === 'en' ? { dateStyle: 'long' } : { day: '2-digit', month: '2-digit', year: 'numeric' });
}

export function formatDateTime(value, lang = getLang()) {
  const d = asDate(value);
  if (!d) return '';
  return `${formatDate(d, lang)}, ${formatTime(d, lang)}`;
}

export function formatTime(value, lang = getLang()) {
  const d = asDate(value);
  if (!d) return '';
  return d.toLocaleTimeString(localeOf(lang), { hour: '2-digit', minute: '2-digit' });
}
