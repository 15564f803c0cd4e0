// The AI pages in Chromium over the headless host, against the Groq and Ollama
// stand-ins: the AI-DM panel (lore block in the request, sanitised Markdown, the codes
// leading to Settings → KI), the floating rules chat (history and area sent, engine
// shown), "Mit KI generieren" on the creature page, Settings → KI with the model badge,
// and the NPC chat in the viewer.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Karvelt, until } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';
import { openPage, closePage, closeBrowser, screenshot } from './lib/browser.js';

const KEY = 'gsk_pages_test_0123456789';
const chats = async (fake, p) => (await fake.requests()).filter((r) => r.path === p).map((r) => ({ ...r, json: JSON.parse(r.body) }));
const setModels = (fake, list) => fetch(fake.url + '/__models', { method: 'POST', body: JSON.stringify(list) });

async function fresh(k) {
  await k.call('set_setting', 'last_seen_version', await k.call('get_version'));
}

describe('AI pages with Groq and Ollama', { timeout: 180000 }, () => {
  let groq, ollama, k;
  before(async () => {
    groq = await Fake.start('fake_groq');
    ollama = await Fake.start('fake_ollama');
    k = await Karvelt.start({ env: { GROQ_API_KEY: KEY, GROQ_BASE_URL: groq.url, OLLAMA_HOST: ollama.url } });
    await fresh(k);
  });
  after(async () => {
    await closeBrowser();
    await k?.stop();
    await groq?.stop();
    await ollama?.stop();
  });
  beforeEach(async () => {
    await groq.reset();
    await ollama.reset();
    await setModels(ollama, ['llama3.2:3b']);
  });

  test('a DM question is answered with the library entry in the request, as safe Markdown', async () => {
    await k.call('save_entity', { type: 'npc', data: { name: 'Vesna Dunkelquell', race: 'Tiefling', occupation: 'Hehlerin' }, markdown: '# Vesna' });
    await groq.script([{ reply: '**Vesna** plant einen Verrat.\n\n- Sie lügt\n\n<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>[Karte](https://example.org/karte)', times: 1 }]);
    const page = await openPage(k, 'main');
    await page.click('#topbar [data-panel="ai_dm"]');
    await page.fill('#ai-dm-question', 'Was plant Vesna Dunkelquell?');
    await page.click('#ai-dm-ask');
    await page.waitForSelector('#ai-dm-answer .ai-dm-text strong');
    assert.equal(await page.textContent('#ai-dm-answer strong'), 'Vesna');
    assert.equal(await page.locator('#ai-dm-answer li').count(), 1);
    assert.equal(await page.locator('#ai-dm-answer img, #ai-dm-answer script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const [req] = await chats(groq, '/openai/v1/chat/completions');
    const system = req.json.messages[0].content;
    assert.ok(system.includes('### HINTERGRUNDWISSEN (Deine Welt):\n- [Npc] Vesna Dunkelquell: {"name": "Vesna Dunkelquell", "race": "Tiefling", "occupation": "Hehlerin"}'), system);
    assert.deepEqual(req.json.messages[1], { role: 'user', content: 'Was plant Vesna Dunkelquell?' });
    // A link in the answer opens outside, not in the page.
    await page.click('#ai-dm-answer a');
    assert.match(page.url(), /index\.html/);

    // Quick buttons ask at once; a rate limit without Ollama leads to Settings → KI.
    await groq.script([{ error: 'rate_limit' }]);
    await setModels(ollama, []);
    await page.click('.ai-dm-quick [data-quick="loot"]');
    await page.waitForSelector('#ai-dm-answer .ai-notice[data-code="RATE_LIMIT"]');
    assert.match(await page.inputValue('#ai-dm-question'), /Loot/);
    await screenshot(page, 'ai-dm-rate-limit');
    await page.click('#ai-dm-answer .ai-to-settings');
    await page.waitForSelector('.modal-settings .settings-panel[data-section="ai"] #ai-key-status');
    assert.deepEqual(page.karveltErrors, []);
    await closePage(page);
  });

  test('the rules chat sends its history and the open area and shows the engine', async () => {
    const page = await openPage(k, 'main');
    await page.click('#module-list [data-module="creature"]');
    await page.click('#ai-chat-toggle');
    await groq.script([{ reply: 'Konzentration endet bei **Schaden**, wenn der Rettungswurf misslingt.', times: 1 }]);
    await page.fill('#ai-chat-input', 'Wann endet Konzentration?');
    await page.press('#ai-chat-input', 'Enter');
    await page.waitForSelector('#ai-chat-log .ai-msg-assistant[data-engine="groq"]');
    assert.match(await page.textContent('#ai-chat-log .ai-msg-assistant[data-engine="groq"] .ai-engine'), /Groq/);
    assert.ok(!/null|undefined/.test(await page.textContent('#ai-chat-log')));

    // The second message carries the first exchange; Groq's rate limit hands over to Ollama.
    await groq.script([{ error: 'rate_limit', times: 1 }]);
    await page.fill('#ai-chat-input', 'Und bei Bewusstlosigkeit?');
    await page.click('#ai-chat-send');
    await page.waitForSelector('#ai-chat-log .ai-msg-assistant[data-engine="ollama"]');
    const reqs = await chats(groq, '/openai/v1/chat/completions');
    assert.equal(reqs.length, 2);
    assert.deepEqual(reqs[1].json.messages.slice(1), [
      { role: 'user', content: 'Wann endet Konzentration?' },
      { role: 'assistant', content: 'Konzentration endet bei **Schaden**, wenn der Rettungswurf misslingt.' },
      { role: 'user', content: 'Und bei Bewusstlosigkeit?' },
    ]);
    assert.ok(reqs[0].json.messages[0].content.endsWith('Der Nutzer hat gerade diesen Bereich der App offen: Kreatur'),
      reqs[0].json.messages[0].content.slice(-120));
    const [viaOllama] = await chats(ollama, '/v1/chat/completions');
    assert.equal(viaOllama.json.max_tokens, 700);
    await screenshot(page, 'ai-rules-chat');

    // A failed exchange is not kept; the message goes back into the box.
    await groq.script([{ error: 'server', times: 1 }]);
    await page.fill('#ai-chat-input', 'Noch eine Frage');
    await page.click('#ai-chat-send');
    await page.waitForSelector('#ai-chat-log .ai-notice[data-code="FAILED"]');
    assert.equal(await page.inputValue('#ai-chat-input'), 'Noch eine Frage');
    assert.equal(await page.locator('#ai-chat-log .ai-msg-user').count(), 2);
    assert.deepEqual(page.karveltErrors, []);
    await closePage(page);
  });

  test('"Mit KI generieren" fills the creature form from the line format', async () => {
    const answer = [
      'Hier ist dein Statblock:',
      'NAME: Sumpfschreck',
      '**GRÖSSE:** Groß',
      'TYP: Monstrosität',
      'RK: 14 (natürliche Rüstung)',
      'TP: 52 (7d10+14)',
      'STR: 18', 'DEX: 12', 'CON: 15', 'INT: 6', 'WIS: 11', 'CHA: 7',
      'SPRACHEN: keine',
      'HG: 3',
      'BESCHREIBUNG: Ein moosbedeckter Koloss.',
      'EIGENSCHAFTEN:',
      'Sumpftarnung: Im Sumpf hat er Vorteil auf Heimlichkeit.',
      'AKTIONEN:',
      'Klaue: Nahkampfangriff +6, Reichweite 1,5m. Treffer: 11 (2d6+4) Hiebschaden.',
    ].join('\n');
    await ollama.script([{ path: '/v1/chat/completions', reply: answer, times: 1 }]);
    const page = await openPage(k, 'main');
    await page.click('#module-list [data-module="creature"]');
    await page.waitForSelector('[data-creator="creature"] [data-action="ai"]:not([hidden])');
    await page.fill('[data-creator="creature"] [name="name"]', 'Sumpfschreck');
    await page.click('[data-creator="creature"] [data-action="ai"]');
    assert.equal(await page.inputValue('#ai-sb-name'), 'Sumpfschreck');
    await page.fill('#ai-sb-traits', '1');
    await page.fill('#ai-sb-notes', 'lebt im Moor');
    await page.click('#ai-sb-generate');
    await page.waitForSelector('.modal-ai-statblock', { state: 'detached' });
    const f = (name) => page.inputValue(`[data-creator="creature"] [name="${name}"]`);
    assert.equal(await f('ac'), '14');
    assert.equal(await f('acType'), 'natürliche Rüstung');
    assert.equal(await f('hp'), '52');
    assert.equal(await f('hpFormula'), '7d10+14');
    assert.equal(await f('str'), '18');
    assert.equal(await f('description'), 'Ein moosbedeckter Koloss.');
    const toast = await page.textContent('.toast-root .toast:last-child');
    assert.match(toast, /Leer geblieben: .*Tempo.*Sinne/);
    const [req] = await chats(ollama, '/v1/chat/completions');
    assert.equal(req.json.max_tokens, 2400);
    const prompt = req.json.messages[1].content;
    assert.ok(prompt.includes('Erstelle für: Name: "Sumpfschreck"'), prompt.slice(-600));
    assert.ok(prompt.includes('\nHinweise: lebt im Moor\nGenau 1 EIGENSCHAFTEN und 2 AKTIONEN.'), prompt.slice(-600));
    await screenshot(page, 'ai-creature-filled');

    // Ollama not ready: the dialog stays and says where to go.
    await setModels(ollama, []);
    await page.click('[data-creator="creature"] [data-action="ai"]');
    await page.click('#ai-sb-generate');
    await page.waitForSelector('#ai-sb-status .ai-notice[data-code="OLLAMA_NOT_READY"]');
    assert.deepEqual(page.karveltErrors, []);
    await closePage(page);
  });

  test('Settings → KI saves the key masked and the badge stores the model', async () => {
    const page = await openPage(k, 'main');
    await page.click('#settings-button');
    await page.click('.settings-tab[data-section="ai"]');
    await page.waitForSelector('#ai-key-status[data-state="ok"]');
    assert.match(await page.textContent('#ai-key-status'), /gsk_page\.\.\.6789/);
    assert.match(await page.textContent('#ai-ollama-models'), /llama3\.2:3b/);

    await groq.script([{ error: 'invalid_api_key', when_auth: 'Bearer gsk_wrong_0000000000' }]);
    await page.fill('#ai-key-input', 'gsk_wrong_0000000000');
    await page.click('#ai-key-test');
    await page.waitForSelector('#ai-key-result[data-kind="error"]');
    assert.equal(await page.textContent('#ai-key-result .kfail-text'), 'Der API-Key wurde abgelehnt. Prüfe, ob er vollständig und richtig eingegeben ist.');
    assert.equal(await page.textContent('#ai-key-result .kfail-details code'), 'Ungültiger API-Key. Bitte prüfe ob der Key korrekt ist.');
    await page.fill('#ai-key-input', 'gsk_new_page_key_4242');
    await page.click('#ai-key-save');
    await page.waitForFunction(() => /gsk_new_\.\.\.4242/.test(document.querySelector('#ai-key-status')?.textContent || ''));
    assert.equal(await page.inputValue('#ai-key-input'), '');
    assert.equal(await page.getAttribute('#ai-key-input', 'type'), 'password');
    await screenshot(page, 'ai-settings');
    await page.keyboard.press('Escape');

    await setModels(ollama, ['llama3.2:3b', 'mistral:7b']);
    await page.click('#ai-model-badge');
    assert.ok(!/null|undefined/.test(await page.textContent('#ai-model-menu')));
    await page.click('#ai-model-menu [data-model="mistral:7b"]');
    await page.waitForFunction(() => document.querySelector('#ai-model-badge')?.dataset.chosen === 'mistral:7b');
    await until(async () => (await k.call('get_setting', 'karvelt_ai_model')) === 'mistral:7b', { what: 'model mistral:7b stored' });
    // With a key Groq answers; the Ollama model is the one that steps in.
    assert.equal(await page.getAttribute('#ai-model-badge', 'data-kind'), 'groq');
    assert.equal(await page.textContent('#ai-model-badge'), 'Groq (Cloud)');
    await page.click('#ai-model-badge');
    await page.click('#ai-model-menu [data-model="groq"]');
    await page.waitForFunction(() => document.querySelector('#ai-model-badge')?.dataset.chosen === 'groq');
    await until(async () => (await k.call('get_setting', 'karvelt_ai_model')) === 'groq', { what: 'model groq stored' });
    assert.ok(!k.lines.some((l) => l.includes('gsk_new_page_key_4242') || l.includes(KEY)));
    assert.deepEqual(page.karveltErrors, []);
    await closePage(page);
    await k.call('save_ai_key', KEY);
  });

  test('the NPC chat in the viewer speaks in role and shows an attack', async () => {
    await k.call('save_entity', { type: 'npc', data: { name: 'Grimbart', alignment: 'Chaotisch Böse', personality: 'reizbar' }, markdown: '# Grimbart\nEin Wegelagerer.' });
    await k.call('save_entity', { type: 'character', data: { name: 'Ilka', race: 'Elfe', class: 'Schurkin', level: 3, str: 8, cha: 16 }, markdown: '# Ilka' });
    await k.call('open_viewer');
    const viewer = (await k.windows()).filter((w) => w.id.startsWith('viewer')).at(-1).id;
    const page = await openPage(k, viewer);
    await page.click('[data-side="npc_chat"]');
    await page.waitForSelector('#npc-chat-npc option:nth-child(2)', { state: 'attached' });
    await page.selectOption('#npc-chat-npc', { label: 'Grimbart' });
    await page.selectOption('#npc-chat-speaker', { label: 'Ilka' });
    await groq.script([{ reply: '[ANGRIFF] *Grimbart zieht den Dolch.* Das büßt du!', times: 1 }]);
    await page.fill('#npc-chat-input', 'Ich stoße dich in den Graben!');
    await page.click('#npc-chat-send');
    await page.waitForSelector('#npc-chat-log .ai-npc-attack');
    assert.match(await page.textContent('#npc-chat-log .ai-npc-attack .ai-npc-attack-label'), /Angriff/);
    assert.equal(await page.textContent('#npc-chat-log .ai-npc-attack em'), 'Grimbart zieht den Dolch.');
    assert.ok(!(await page.textContent('#npc-chat-log .ai-npc-attack .ai-msg-body')).includes('[ANGRIFF]'));
    const [req] = await chats(groq, '/openai/v1/chat/completions');
    const system = req.json.messages[0].content;
    assert.ok(system.startsWith('Du bist "Grimbart"'), system);
    assert.ok(system.includes('CHARAKTERBOGEN:\n# Grimbart\nEin Wegelagerer.'), system);
    assert.ok(system.includes('Gesinnung: Chaotisch Böse\nPersönlichkeit: reizbar'), system);
    assert.ok(system.includes('Name: Ilka\nRasse/Klasse: Elfe Schurkin\nLevel: 3\nStärke: 8 (körperlich schwach)\nCharisma: 16 (sehr charismatisch und überzeugend)'), system);

    await groq.script([{ reply: '*Grimbart grinst.* Schon gut.', times: 1 }]);
    await page.fill('#npc-chat-input', 'Friede!');
    await page.click('#npc-chat-send');
    await page.waitForSelector('#npc-chat-log .ai-msg-assistant[data-attack="false"]');
    const second = (await chats(groq, '/openai/v1/chat/completions'))[1];
    assert.deepEqual(second.json.messages.slice(1), [
      { role: 'user', content: 'Ich stoße dich in den Graben!' },
      { role: 'assistant', content: '[ANGRIFF] *Grimbart zieht den Dolch.* Das büßt du!' },
      { role: 'user', content: 'Friede!' },
    ]);
    await screenshot(page, 'ai-npc-chat');
    assert.deepEqual(page.karveltErrors, []);
    await closePage(page);
  });
});

describe('AI pages without any engine', { timeout: 60000 }, () => {
  let k;
  before(async () => {
    k = await Karvelt.start({ env: { GROQ_API_KEY: undefined } });
    await fresh(k);
  });
  after(async () => {
    await closeBrowser();
    await k?.stop();
  });

  test('NO_KEY in the AI-DM panel and the chat leads to Settings → KI', async () => {
    const page = await openPage(k, 'main');
    await page.click('#topbar [data-panel="ai_dm"]');
    await page.fill('#ai-dm-question', 'Hallo?');
    await page.click('#ai-dm-ask');
    await page.waitForSelector('#ai-dm-answer .ai-notice[data-code="NO_KEY"]');
    assert.match(await page.textContent('#ai-dm-answer .ai-notice'), /Groq-API-Key/);
    await page.keyboard.press('Escape');
    await page.click('#ai-chat-toggle');
    await page.fill('#ai-chat-input', 'Hallo?');
    await page.click('#ai-chat-send');
    await page.waitForSelector('#ai-chat-log .ai-notice[data-code="NO_KEY"]');
    await page.click('#ai-chat-log .ai-to-settings');
    await page.waitForSelector('#ai-key-status[data-state="none"]');
    assert.match(await page.textContent('#ai-ollama-status'), /antwortet nicht/);
    // Nothing can answer: the badge says so instead of naming Groq.
    assert.equal(await page.textContent('#ai-model-badge'), 'Keine KI');
    assert.equal(await page.getAttribute('#ai-model-badge', 'data-kind'), 'none');
    assert.deepEqual(page.karveltErrors, []);
    await closePage(page);
  });
});
