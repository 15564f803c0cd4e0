// Settings → Design und UI: the interface theme and the interface scale.
// Both are kept in the settings store ("ui_theme": "dark" | "light" | "contrast";
// "ui_scale": a factor from 0.8 to 1.5) and mirrored in localStorage so a page can apply
// them before its first bridge answer. The seasonal look (html[data-theme]) is the
// frame's and stays independent: the interface theme is html[data-ui-theme].
import { el, translator, ensureStyles, toast } from '../creators/common.js';

export const THEMES = ['dark', 'light', 'contrast'];
export const SCALES = [0.8, 0.9, 1, 1.1, 1.25, 1.5];
const LOCAL_KEY = 'karvelt.design';

export function normalizeDesign(d = {}) {
  const theme = THEMES.includes(d.theme) ? d.theme : 'dark';
  const n = d.scale === null || d.scale === undefined || d.scale === '' ? NaN : Number(d.scale);
  const scale = Number.isFinite(n) && n > 0 ? Math.min(1.5, Math.max(0.8, n)) : 1;
  return { theme, scale };
}

export function applyDesign(d) {
  const { theme, scale } = normalizeDesign(d);
  const html = document.documentElement;
  if (theme === 'dark') delete html.dataset.uiTheme; else html.dataset.uiTheme = theme;
  html.style.zoom = scale === 1 ? '' : String(scale);
  // Viewport units are zoomed too: the frame's heights divide by the scale, so every
  // scale keeps the frame on the screen (css: calc(100vh / var(--ui-zoom, 1))).
  if (scale === 1) html.style.removeProperty('--ui-zoom'); else html.style.setProperty('--ui-zoom', String(scale));
  try { localStorage.setItem(LOCAL_KEY, JSON.stringify({ theme, scale })); } catch { /* storage off */ }
  return { theme, scale };
}

// Applies the stored choice: the local mirror at once, then the settings store's value.
export async function applyStoredDesign(api) {
  ensureStyles();
  try { applyDesign(JSON.parse(localStorage.getItem(LOCAL_KEY) || '{}')); } catch { /* nothing stored */ }
  if (!api) return null;
  try {
    const [theme, scale] = await Promise.all([api.get_setting('ui_theme'), api.get_setting('ui_scale')]);
    if (theme === null && scale === null) return null;
    return applyDesign({ theme, scale });
  } catch { return null; }
}

export async function render(container, ctx = {}) {
  ensureStyles();
  const t = translator(ctx);
  let current = normalizeDesign();
  try {
    const [theme, scale] = await Promise.all([ctx.api.get_setting('ui_theme'), ctx.api.get_setting('ui_scale')]);
    current = normalizeDesign({ theme, scale });
  } catch { /* defaults */ }

  const store = async (key, value) => {
    try {
      const ok = await ctx.api.set_setting(key, value);
      if (ok === false) throw new Error('set_setting');
    } catch {
      toast(ctx, t('kds.saveFailed'), 'error');
    }
  };

  const themeGroup = el('div', { class: 'kds-themes', role: 'radiogroup', 'aria-label': t('kds.theme') });
  for (const th of THEMES) {
    const id = `kds-theme-${th}`;
    const input = el('input', { type: 'radio', name: 'kds-theme', id, value: th, checked: current.theme === th });
    input.addEventListener('change', () => {
      current = applyDesign({ ...current, theme: th });
      store('ui_theme', th);
    });
    themeGroup.append(el('label', { class: `kds-theme kds-theme-${th}`, for: id }, input,
      el('span', { class: 'kds-swatch', 'aria-hidden': 'true' }), el('span', { class: 'kds-name', text: t(`kds.theme.${th}`) }),
      el('small', { text: t(`kds.theme.${th}.desc`) })));
  }

  const scaleOut = el('output', { class: 'kds-scale-out', text: `${Math.round(current.scale * 100)} %` });
  const scaleInput = el('input', { type: 'range', min: 0, max: SCALES.length - 1, step: 1, class: 'kds-scale', 'aria-label': t('kds.scale'),
    value: Math.max(0, SCALES.findIndex((s) => Math.abs(s - current.scale) < 0.001)) });
  const setScale = (s) => {
    current = applyDesign({ ...current, scale: s });
    scaleOut.textContent = `${Math.round(current.scale * 100)} %`;
  };
  scaleInput.addEventListener('input', () => setScale(SCALES[Number(scaleInput.value)]));
  scaleInput.addEventListener('change', () => store('ui_scale', current.scale));

  container.append(el('div', { class: 'kds' },
    el('h3', { text: t('kds.title') }),
    el('p', { class: 'kc-hint', text: t('kds.intro') }),
    el('h4', { text: t('kds.theme') }), themeGroup,
    el('h4', { text: t('kds.scale') }),
    el('div', { class: 'kc-row' }, scaleInput, scaleOut,
      el('button', { type: 'button', class: 'kc-btn', onclick: () => { scaleInput.value = String(SCALES.indexOf(1)); setScale(1); store('ui_scale', 1); } }, t('kds.scale.reset'))),
    el('p', { class: 'kc-hint', text: t('kds.scale.hint') }),
    el('p', { class: 'kc-hint', text: t('kds.season') })));
}
