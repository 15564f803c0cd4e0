// The `ctx` every page module is handed, built here for both frames (the front page's
// js/app.js and the viewer's js/viewer/app.js) so that a module sees the same members
// wherever it is mounted:
//   api, windowId        the bridge (js/bridge.js)
//   t, lang              the texts; `lang` always reads the current language
//   toast, openModal, confirmDialog   the page furniture (js/ui.js)
//   bus                  an EventTarget for 'library-changed', 'lang-changed',
//                        'entity-saved', 'module-changed', 'update-progress',
//                        'update-started'
// A frame adds its own members on top (the front page openCreator; the viewer openTab,
// popout, tabsEl, contentEl). Getters among them stay getters.

import { api, windowId } from './bridge.js';
import { getLang, normalizeLang, setLang, t } from './i18n.js';
import { pageEvents } from './page_events.js';
import { confirmDialog, openModal, toast } from './ui.js';

export function makeContext(extras = {}, { bus = new EventTarget() } = {}) {
  const ctx = {
    api,
    t,
    get lang() { return getLang(); },
    toast,
    openModal,
    confirmDialog,
    bus,
    windowId,
  };
  return Object.defineProperties(ctx, Object.getOwnPropertyDescriptors(extras));
}

// Every window hears every change the back end announces: 'library-changed' goes on to
// the page's bus (lists and open tabs refresh themselves), a language or design chosen
// in another window is taken over at once.
export function followBackend(bus) {
  pageEvents.addEventListener('library-changed', (e) => {
    bus.dispatchEvent(new CustomEvent('library-changed', { detail: { ...(e.detail || {}), external: true } }));
  });
  pageEvents.addEventListener('setting-changed', (e) => {
    const key = e.detail?.key;
    if (key === 'lang') setLang(normalizeLang(e.detail.value));
    else if (key === 'ui_theme' || key === 'ui_scale') {
      import('./settings/design.js').then((m) => m.applyStoredDesign(api)).catch(() => {});
    }
  });
}
