// Settings → About: the program's name, its version (get_version), the release
// notes of this version (get_release_notes) in the current language, and the update
// check (check_for_updates, then perform_update after a warning; the download's
// progress arrives through the frame's window.updateProgress toast).

import { themedImage } from '../theme.js';
import { h } from '../ui.js';

export async function render(container, ctx) {
  const { api, t } = ctx;
  const [version, notes] = await Promise.all([
    api.get_version().catch(() => null),
    api.get_release_notes().then((n) => ({ ok: true, n }), () => ({ ok: false, n: null })),
  ]);
  const lang = ctx.lang === 'en' ? 'en' : 'de';
  const list = notes.n ? (notes.n[lang]?.length ? notes.n[lang] : notes.n.de || []) : [];

  container.append(
    h('div', { class: 'about-head' },
      h('img', { class: 'about-logo', src: themedImage('logo.svg'), dataset: { themedImg: 'logo.svg' }, alt: '' }),
      h('div', {},
        h('h3', { class: 'section-title about-name' }, `${t('app.name')}: ${t('app.tagline')}`),
        h('p', { class: 'about-tagline' }, t('about.tagline')),
        h('p', { class: 'about-version', id: 'about-version' },
          typeof version === 'string' ? t('about.version', { version }) : t('about.version_unknown')))),
    // The update check right below the version it compares with: the offer and its
    // button stay in view, however long this version's notes are.
    updateSection(ctx),
    h('h4', { class: 'section-subtitle' }, t('about.notes')),
    list.length
      ? h('ul', { class: 'changelog-list', id: 'about-notes' }, list.map((line) => h('li', {}, String(line))))
      : h('p', { class: 'muted', id: 'about-notes' }, t(notes.ok ? 'about.no_notes' : 'about.notes_failed')),
    h('p', { class: 'about-feedback muted' }, t('about.feedback')));
}

function updateSection(ctx) {
  const { api, t } = ctx;
  const result = h('div', { class: 'about-update-result', id: 'about-update-result' });
  const button = h('button', { class: 'btn btn-secondary', id: 'about-check-updates', type: 'button' },
    t('about.check_updates'));
  button.addEventListener('click', async () => {
    button.disabled = true;
    result.replaceChildren(h('p', { class: 'muted' }, t('about.checking')));
    let info;
    try {
      info = await api.check_for_updates();
    } catch (err) {
      info = { success: false, notes: t('about.check_failed'), url: null };
    }
    button.disabled = false;
    result.replaceChildren(...renderUpdate(ctx, info));
    // The answer (and its update button) may lie below the section's fold.
    result.scrollIntoView({ block: 'nearest' });
  });
  return h('div', { class: 'about-update', id: 'about-update' },
    h('h4', { class: 'section-subtitle' }, t('about.check_updates')), button, result);
}

// The check's answer as plain text: notes from the service never become markup.
function renderUpdate(ctx, info) {
  const { api, t } = ctx;
  if (!info || info.success !== true) {
    const parts = [h('p', { class: 'about-update-error', id: 'about-update-notes' },
      String(info?.notes ?? t('about.check_failed')))];
    if (typeof info?.url === 'string' && info.url) {
      parts.push(h('a', {
        href: '#', id: 'about-update-link',
        onclick: (e) => { e.preventDefault(); api.open_external_link(info.url).catch(() => {}); },
      }, t('about.open_download_page')));
    }
    return parts;
  }
  const parts = [
    h('p', { id: 'about-update-current' }, t('about.current_version', { version: String(info.current_version) })),
    h('p', { class: info.update_available ? 'about-update-latest' : '', id: 'about-update-latest' },
      t('about.latest_version', { version: String(info.latest_version) })),
    h('p', { id: 'about-update-state' }, t(info.update_available ? 'about.update_available' : 'about.up_to_date')),
    h('pre', { class: 'about-update-notes', id: 'about-update-notes' }, String(info.notes ?? '')),
  ];
  if (info.update_available) {
    const now = h('button', { class: 'btn btn-primary', id: 'about-update-now', type: 'button' }, t('about.update_now'));
    now.addEventListener('click', async () => {
      const yes = await ctx.confirmDialog({
        title: t('about.update_confirm_title'), message: t('about.update_confirm'),
        yes: t('about.update_now'), danger: true, yesId: 'about-update-confirm',
      });
      if (!yes) return;
      now.disabled = true;
      try {
        await api.perform_update(String(info.download_url));
        // The frame's progress toast says so and then counts up: one toast, not two.
        ctx.bus.dispatchEvent(new CustomEvent('update-started'));
      } catch (err) {
        now.disabled = false;
        ctx.toast(t('update.failed'), 'error');
      }
    });
    parts.push(now);
  }
  return parts;
}
