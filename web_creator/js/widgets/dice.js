// Dice widget: a button in the frame's dice slot (bottom right) that opens a tray with
// the seven dice, a notation field, advantage/disadvantage for d20 rolls and the roll
// history. The maths lives in ../lib/dice.js; faces come from crypto.getRandomValues.
import { roll, d20Notation, cryptoSource, DiceError } from '../lib/dice.js';
import { el, translator, ensureStyles } from '../creators/common.js';
import { applyStoredDesign } from '../settings/design.js';

const DICE = [4, 6, 8, 10, 12, 20, 100];
const HISTORY_KEY = 'karvelt.dice.history';
const HISTORY_MAX = 30;

function loadHistory() {
  try {
    const v = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
    return Array.isArray(v) ? v.slice(0, HISTORY_MAX) : [];
  } catch { return []; }
}

function saveHistory(list) {
  try { localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(0, HISTORY_MAX))); } catch { /* storage full or off */ }
}

export function mount(slot, ctx = {}) {
  ensureStyles();
  // Every page mounts the dice, so this is where the stored interface theme and scale
  // (Settings → Design und UI) reach each page once it starts.
  applyStoredDesign(ctx.api).catch(() => {});
  const t = translator(ctx);
  const source = cryptoSource();
  let history = loadHistory();
  let mode = 'normal';
  let count = 1;

  const root = el('div', { class: 'kd-widget' });
  const toggle = el('button', { type: 'button', class: 'kd-toggle', 'aria-expanded': 'false', 'aria-controls': 'kd-tray', title: t('kd.open'), 'aria-label': t('kd.open') }, '🎲');
  const tray = el('div', { class: 'kd-tray', id: 'kd-tray', role: 'dialog', 'aria-label': t('kd.title'), hidden: true });
  const result = el('div', { class: 'kd-result', 'aria-live': 'polite' });
  const input = el('input', { type: 'text', class: 'kd-input', placeholder: t('kd.placeholder'), 'aria-label': t('kd.notation'), autocomplete: 'off', spellcheck: 'false' });
  const list = el('ol', { class: 'kd-history', 'aria-label': t('kd.history') });
  const countOut = el('output', { class: 'kd-count', text: '1×' });

  const setCount = (n) => { count = Math.max(1, Math.min(20, n)); countOut.textContent = `${count}×`; };
  const modeButtons = ['normal', 'adv', 'dis'].map((m) => el('button', {
    type: 'button', class: 'kd-mode', 'aria-pressed': String(m === mode), dataset: { mode: m },
    title: t(`kd.mode.${m}.tip`), onclick: () => { mode = m; for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode)); },
  }, t(`kd.mode.${m}`)));

  const doRoll = (notation) => {
    let r;
    try { r = roll(notation, source); } catch (err) {
      result.textContent = err instanceof DiceError ? t(`kd.err.${err.code}`, { detail: err.detail }) : String(err);
      result.className = 'kd-result kd-error';
      return null;
    }
    const d20 = r.terms.find((x) => x.kind === 'dice' && x.sides === 20);
    const natural = d20 ? d20.rolls.filter((x) => x.kept).map((x) => x.value) : [];
    const crit = natural.includes(20) ? 'crit' : natural.includes(1) ? 'fumble' : '';
    const entry = { notation: r.notation, detail: r.detail, total: r.total, crit, at: Date.now() };
    history.unshift(entry);
    history = history.slice(0, HISTORY_MAX);
    saveHistory(history);
    result.className = `kd-result ${crit ? `kd-${crit}` : ''}`;
    result.textContent = '';
    result.append(el('span', { class: 'kd-total', text: String(r.total) }), el('span', { class: 'kd-detail', text: r.detail }));
    if (crit) result.append(el('span', { class: 'kd-badge', text: t(`kd.${crit}`) }));
    renderHistory();
    return r;
  };

  const renderHistory = () => {
    list.textContent = '';
    if (!history.length) list.append(el('li', { class: 'kd-empty', text: t('kd.history.empty') }));
    for (const h of history) {
      list.append(el('li', { class: h.crit ? `kd-${h.crit}` : '' },
        el('button', { type: 'button', class: 'kd-again', title: t('kd.again'), onclick: () => doRoll(h.notation) }, h.notation),
        el('span', { class: 'kd-detail', text: h.detail }), el('strong', { text: String(h.total) })));
    }
  };

  const dieButtons = DICE.map((sides) => el('button', {
    type: 'button', class: 'kd-die', dataset: { sides },
    title: t('kd.die.tip', { sides }),
    onclick: (e) => {
      if (e.shiftKey) {                        // shift adds the die to the notation instead
        input.value = input.value.trim() ? `${input.value.trim()} + 1d${sides}` : `1d${sides}`;
        input.focus();
        return;
      }
      const mod = modifierOf(input.value);
      const n = sides === 20 && mode !== 'normal' && count === 1 ? d20Notation(mode, 0) : `${count}d${sides}`;
      doRoll(mod ? `${n}${mod > 0 ? '+' : '-'}${Math.abs(mod)}` : n);
    },
  }, `d${sides}`));

  // A bare number in the notation field ("+3", "-1") acts as the die buttons' modifier.
  const modifierOf = (text) => {
    const m = /^\s*([+-]?\d+)\s*$/.exec(text);
    return m ? Number(m[1]) : 0;
  };

  // A bare modifier rolls a d20 test; a single d20 typed in takes the chosen mode.
  const rollInput = () => {
    const text = input.value.trim();
    if (!text) { input.focus(); return; }
    if (/^[+-]?\d+$/.test(text)) { doRoll(d20Notation(mode, Number(text))); return; }
    const single = /^1?[dw]20\s*(?:([+-])\s*(\d+))?$/i.exec(text);
    if (single && mode !== 'normal') {
      doRoll(d20Notation(mode, single[1] ? Number(single[1] + single[2]) : 0));
      return;
    }
    doRoll(text);
  };

  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); rollInput(); } });

  tray.append(
    el('div', { class: 'kd-head' }, el('h3', { text: t('kd.title') }),
      el('button', { type: 'button', class: 'kd-close', 'aria-label': t('kd.close'), title: t('kd.close'), onclick: () => setOpen(false) }, '×')),
    el('div', { class: 'kd-dice' }, dieButtons),
    el('div', { class: 'kd-row' },
      el('span', { class: 'kd-label', text: t('kd.count') }),
      el('button', { type: 'button', class: 'kd-step', 'aria-label': t('kd.count.less'), onclick: () => setCount(count - 1) }, '−'),
      countOut,
      el('button', { type: 'button', class: 'kd-step', 'aria-label': t('kd.count.more'), onclick: () => setCount(count + 1) }, '+'),
      el('span', { class: 'kd-modes', role: 'group', 'aria-label': t('kd.mode') }, modeButtons)),
    el('div', { class: 'kd-row' }, input, el('button', { type: 'button', class: 'kd-roll', onclick: rollInput }, t('kd.roll'))),
    el('p', { class: 'kd-help', text: t('kd.help') }),
    result,
    el('div', { class: 'kd-histhead' }, el('h4', { text: t('kd.history') }),
      el('button', { type: 'button', class: 'kd-clear', onclick: () => { history = []; saveHistory(history); renderHistory(); } }, t('kd.clear'))),
    list);

  const setOpen = (open) => {
    tray.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    root.classList.toggle('kd-open', open);
    if (open) input.focus(); else toggle.focus();
  };
  toggle.addEventListener('click', () => setOpen(tray.hidden));
  tray.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); setOpen(false); } });

  renderHistory();
  root.append(tray, toggle);
  slot.append(root);
  return {
    roll: doRoll,
    open: () => setOpen(true),
    close: () => setOpen(false),
    unmount: () => root.remove(),
  };
}
