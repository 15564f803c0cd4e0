// What the pages of the creator area (the creators, and the tools built like them:
// encounter, DM screen, dice, settings sections) share with the frame: their text
// table, their style sheet, and js/ui.js's DOM helper, toast and dialog in the call
// shapes these pages use. Nothing here draws furniture of its own.
//
// The rest of the area lives beside it: js/creators/form.js (the declarative form),
// js/creators/markdown.js (Markdown out of form values, and its rendering),
// js/creators/page.js (a creator page: form, preview, save, open, dirty tracking).
import { registerTexts, t } from '../i18n.js';
import creatorTexts from '../texts/creators.js';
import { h, openModal, toast as showToast } from '../ui.js';

registerTexts(creatorTexts);

// el(tag, {class, text, dataset, onclick, ...}, ...children): js/ui.js's h().
export { h as el };

// A translator for the area's pages. Every table is registered with js/i18n.js, so
// this is the pages' one t(): current language, then German, then the key itself.
export function translator() {
  return (key, params) => t(key, params);
}

// The area's style sheet, linked once per document from the module's own location so
// that it works under both transports and in the viewer.
export function ensureStyles() {
  if (typeof document === 'undefined' || document.getElementById('kc-creators-css')) return;
  const link = document.createElement('link');
  link.id = 'kc-creators-css';
  link.rel = 'stylesheet';
  link.href = new URL('../../css/creators.css', import.meta.url).href;
  document.head.append(link);
}

// toast(ctx, text, kind): js/ui.js's toast, in the area's argument order.
export function toast(ctx, text, kind = 'info') {
  showToast(text, kind);
}

// A modal through js/ui.js's openModal: title, a text or node (or a function of
// `close` that builds the node), buttons [{label, value, primary}]; answers the value
// of the button pressed or handed to `close`, null for Escape, the close button or a
// click beside it. `focus`: a node (or a function answering one) focused first.
export function dialog({ title, body, buttons = [], focus, className = '' }) {
  ensureStyles();
  const handle = openModal({
    title,
    className: `kc-modal ${className}`.trim(),
    body: (container, modal) => {
      const content = typeof body === 'function' ? body((value) => modal.close(value)) : body;
      if (content === undefined || content === null) return;
      container.append(typeof content === 'string' ? h('p', { class: 'modal-text', text: content }) : content);
    },
    actions: buttons.map((b) => ({ label: b.label, kind: b.primary ? 'primary' : 'secondary', value: b.value })),
    initialFocus: typeof focus === 'function' ? focus() : focus,
  });
  return handle.closed.then((value) => (value === undefined ? null : value));
}
