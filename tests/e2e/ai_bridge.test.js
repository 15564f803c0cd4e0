// The AI layer over the headless bridge against the Groq and Ollama stand-ins: key
// handling (masked, stored 0600, never logged), the DM assistant with its lore block
// and rate-limit fallback, the rules chat, the NPC chat (also from a viewer window),
// the statblock request, the direct and raw calls, and the Ollama status.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, VERSION } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';

const KEY = 'gsk_test_e2e_0123456789abcdef';
const bodies = (reqs, p) => reqs.filter((r) => r.path === p).map((r) => ({ ...r, json: JSON.parse(r.body) }));

describe('AI bridge', { timeout: 120000 }, () => {
  let groq, ollama, k;
  const groqChats = async () => bodies(await groq.requests(), '/openai/v1/chat/completions');
  const ollamaChats = async () => bodies(await ollama.requests(), '/v1/chat/completions');

  before(async () => {
    groq = await Fake.start('fake_groq');
    ollama = await Fake.start('fake_ollama');
    k = await Karvelt.start({ env: { GROQ_API_KEY: KEY, GROQ_BASE_URL: groq.url, OLLAMA_HOST: ollama.url } });
  });
  after(async () => {
    if (k) await k.stop();
    if (groq) await groq.stop();
    if (ollama) await ollama.stop();
  });
  beforeEach(async () => {
    await groq.reset();
    await ollama.reset();
    await fetch(ollama.url + '/__models', { method: 'POST', body: JSON.stringify(['llama3.2:3b']) });
  });

  test('start-up connects to Groq with the inherited key, never logging it', async () => {
    await k.waitForLine(/^\[AI\] Groq verbunden\.$/);
    assert.ok(k.lines.includes('[AI] Groq API Key gefunden — lokale Engine wird nur als Fallback geladen.') ||
              k.lines.every((l) => !l.startsWith('[AI] Kein Groq Key')), k.lines.join('\n'));
    assert.deepEqual(await k.call('get_ai_key_status'), { has_key: true, masked: 'gsk_test...cdef', connected: true });
  });

  test('a DM question after a save carries the saved entry as background', async () => {
    const saved = await k.call('save_entity', { type: 'npc', data: { name: 'Mira Sturmwind', race: 'Elfe', level: 4, spells: ['Heilen'] }, markdown: '# Mira' });
    assert.equal(saved.success, true, JSON.stringify(saved));
    await k.waitForLine(/^\[LORE\] 1 Einträge indiziert\.$/);
    await groq.script([{ path: '/openai/v1/chat/completions', reply: 'Mira ist eine Heilerin.', times: 1 }]);
    assert.equal(await k.call('ask_dm_assistant', 'Wer ist Mira Sturmwind?', 'NPC-Creator'), 'Mira ist eine Heilerin.');
    const [req] = await groqChats();
    assert.equal(req.headers.authorization, `Bearer ${KEY}`);
    assert.deepEqual(req.json, {
      model: 'openai/gpt-oss-120b',
      messages: [
        { role: 'system', content: 'Du bist ein Dungeon Master für D&D 5e. Antworte auf Deutsch, präzise, kreativ.\n\n' +
          '### HINTERGRUNDWISSEN (Deine Welt):\n- [Npc] Mira Sturmwind: {"name": "Mira Sturmwind", "race": "Elfe", "level": 4}\n' +
          '### ENDE WISSEN\n\n\n\nAKTUELLER FOKUS (UI):\nNPC-Creator' },
        { role: 'user', content: 'Wer ist Mira Sturmwind?' },
      ],
      max_tokens: 4000,
      temperature: 0.85,
    });
  });

  test('the background follows edits in place, session saves and deletes', async () => {
    const systemFor = async (question) => {
      await groq.reset();
      await groq.script([{ path: '/openai/v1/chat/completions', reply: 'ok', times: 1 }]);
      assert.equal(await k.call('ask_dm_assistant', question), 'ok');
      const [req] = await groqChats();
      return req.json.messages[0].content;
    };
    const saved = await k.call('save_entity', { type: 'npc', data: { name: 'Kara Eisenfaust', race: 'Elfe' }, markdown: '# Kara' });
    assert.equal(saved.success, true, JSON.stringify(saved));
    assert.match(await systemFor('Wer ist Kara Eisenfaust?'), /"race": "Elfe"/);

    const jsonPath = saved.path.replace(/\.md$/, '.json');
    assert.equal(await k.call('save_updated_entity', jsonPath,
      { type: 'npc', data: { name: 'Kara Eisenfaust', race: 'Zwergin' }, markdown: '# Kara' }), true);
    const edited = await systemFor('Wer ist Kara Eisenfaust?');
    assert.match(edited, /"race": "Zwergin"/);
    assert.doesNotMatch(edited, /Elfe/);

    await k.call('open_viewer');
    const session = await k.callIn('viewer-1', 'save_session_to_library', [{ path: saved.path }], 'Abendrunde Karawane', 'Notizen');
    assert.equal(session.success, true, JSON.stringify(session));
    assert.match(await systemFor('Was war die Abendrunde Karawane?'), /Abendrunde Karawane/);
    assert.equal(await k.callIn('viewer-1', 'delete_session_from_library', session.filename), true);
    assert.doesNotMatch(await systemFor('Was war die Abendrunde Karawane?'), /Abendrunde Karawane/);
  });

  test('a rate limit falls back to Ollama with the keep-alive setting', async () => {
    assert.equal(await k.call('set_setting', 'ollama_keep_alive', '7m'), true);
    await groq.script([{ error: 'rate_limit' }]);
    assert.equal(await k.call('ask_dm_assistant', 'Ein Encounter bitte', '', 'en'), 'Antwort vom Ollama-Stand-in (llama3.2:3b).');
    const [req] = await ollamaChats();
    assert.deepEqual(Object.keys(req.json), ['model', 'messages', 'max_tokens', 'temperature', 'keep_alive']);
    assert.equal(req.json.keep_alive, '7m');
    assert.equal(req.json.max_tokens, 800);
    assert.equal(req.json.messages[0].content, 'You are a Dungeon Master for D&D 5e. Answer in English, precise and creative.');
    await fetch(ollama.url + '/__models', { method: 'POST', body: '[]' });
    assert.equal(await k.call('ask_dm_assistant', 'Noch einer'), 'RATE_LIMIT');
    assert.deepEqual(await k.call('chat_assistant', 'Hallo'), { response: null, engine: 'groq', error: 'RATE_LIMIT' });
  });

  test('the rules chat sends the bounded history and names its engine', async () => {
    await groq.script([{ reply: ' Konzentration endet, sobald Ihr Schaden nehmt und den Wurf verfehlt. ', times: 1 }]);
    const history = [{ role: 'user', content: 'Hallo' }, { role: 'assistant', content: 'Seid gegrüßt!' }, { role: 'system', content: 'x' }];
    const r = await k.call('chat_assistant', 'Wie funktioniert Konzentration?', history, 'de', 'Kreatur-Creator');
    assert.deepEqual(r, { response: 'Konzentration endet, sobald Ihr Schaden nehmt und den Wurf verfehlt.', engine: 'groq', error: null });
    const [req] = await groqChats();
    assert.equal(req.json.reasoning_effort, 'low');
    assert.equal(req.json.max_tokens, 1200);
    assert.equal(req.json.temperature, 0.7);
    assert.deepEqual(req.json.messages.slice(1), [...history.slice(0, 2), { role: 'user', content: 'Wie funktioniert Konzentration?' }]);
    assert.ok(req.json.messages[0].content.endsWith('Der Nutzer hat gerade diesen Bereich der App offen: Kreatur-Creator'));
    assert.deepEqual(await k.call('chat_assistant', '   ', null), { response: null, engine: null, error: 'EMPTY_MESSAGE' });
    await groq.script([{ error: 'server', times: 1 }]);
    assert.equal((await k.call('chat_assistant', 'Hallo')).error, 'FAILED');
    await k.waitForLine(/^\[AI\] Chat-Widget Fehler: HttpStatus$/);
  });

  test('the NPC chat works from the viewer with a speaker from the library', async () => {
    await k.call('save_entity', { type: 'character', data: { name: 'Kira', race: 'Zwergin', class: 'Kämpferin', level: 5, str: 18, cha: 7 }, markdown: '# Kira' });
    const chars = await k.call('get_characters_for_chat');
    const kira = chars.find((c) => c.name === 'Kira');
    assert.ok(kira, JSON.stringify(chars));
    await k.call('open_viewer');
    await groq.script([{ reply: '[ANGRIFF] *Brakka zieht die Axt.* Das wirst du bereuen!', times: 1 }]);
    const npc = { name: 'Brakka', markdown_dump: '# Brakka\nOrk-Häuptling', alignment: 'Chaotisch Böse', personality: 'jähzornig' };
    const answer = await k.callIn('viewer-1', 'chat_with_npc', npc, 'Ich schlage dich!', [{ role: 'user', content: 'Hallo' }], kira);
    assert.equal(answer, '[ANGRIFF] *Brakka zieht die Axt.* Das wirst du bereuen!');
    const [req] = await groqChats();
    assert.equal(req.json.max_tokens, 250);
    const system = req.json.messages[0].content;
    assert.ok(system.startsWith('Du bist "Brakka" in einer D&D 5e Tisch-Rollenspiel-Kampagne.'), system);
    assert.ok(system.includes('CHARAKTER-KERN:\nGesinnung: Chaotisch Böse\nPersönlichkeit: jähzornig'), system);
    assert.ok(system.includes('Stärke: 18 (außergewöhnlich stark — körperlich einschüchternd)\nCharisma: 7 (wenig sozialer Charme)'), system);
    await groq.script([{ status: 503, body: 'upstream down', times: 1 }]);
    assert.equal(await k.call('chat_with_npc', npc, 'Hallo', null), '**Fehler:** Error code: 503 - upstream down');
  });

  test('statblock, status and the direct calls go to Ollama', async () => {
    await ollama.script([{ path: '/v1/chat/completions', reply: 'NAME: Grak\nHG: 2\nEIGENSCHAFTEN:\nZäh: Hält viel aus.', times: 1 }]);
    const r = await k.callIn('main', 'fill_creature_via_ollama', { name: 'Grak', cr: '2', numTraits: '1' });
    assert.deepEqual(r, { response: 'NAME: Grak\nHG: 2\nEIGENSCHAFTEN:\nZäh: Hält viel aus.', error: null });
    const [req] = await ollamaChats();
    assert.equal(req.json.max_tokens, 2400);
    assert.ok(req.json.messages[1].content.includes('Erstelle für: Name: "Grak", HG: 2\nGenau 1 EIGENSCHAFTEN und 2 AKTIONEN.'));
    assert.deepEqual(await k.call('get_ollama_status'), { running: true, has_model: true, models: ['llama3.2:3b'] });
    assert.deepEqual((await k.call('ask_ollama_raw', 'Roh')).error, null);
    assert.deepEqual(await k.call('ask_ai_direct', 'Hallo', 'GROQ'), { response: 'Antwort vom Ollama-Stand-in (llama3.2:3b).', model: 'ollama', error: null });
    await fetch(ollama.url + '/__models', { method: 'POST', body: '[]' });
    assert.deepEqual(await k.call('fill_creature_via_ollama', 'egal'), { response: null, error: 'OLLAMA_NOT_READY' });
    await k.call('open_viewer');
    const windows = (await k.windows()).map((w) => w.id).filter((id) => id.startsWith('viewer'));
    assert.deepEqual(await k.callIn(windows.at(-1), 'get_ollama_status'), { running: true, has_model: false, models: [] });
    assert.equal((await k.rawCall(windows.at(-1), 'ask_dm_assistant', ['x'])).status, 404);
  });

  test('a slow Groq answer holds up no other call', async () => {
    await groq.script([{ reply: 'Spät, aber da.', delay_ms: 2500, times: 1 }]);
    let answered = false;
    const slow = k.call('ask_dm_assistant', 'Langsam?').then((r) => { answered = true; return r; });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await k.call('get_version'), VERSION);
    assert.deepEqual(await k.call('get_ollama_status'), { running: true, has_model: true, models: ['llama3.2:3b'] });
    assert.equal(answered, false);
    assert.equal(await slow, 'Spät, aber da.');
  });

  test('keys: test, save (0600, other keys kept), masked status, wrong types fail the call', async () => {
    const cfg = path.join(k.userDir, 'karvelt_config.json');
    assert.deepEqual(await k.call('test_ai_key', '   '), { success: false, error: 'Kein Key eingegeben.' });
    assert.equal((await groqChats()).length, 0);
    await groq.script([{ error: 'invalid_api_key', when_auth: 'Bearer gsk_wrong_key_000' }]);
    assert.deepEqual(await k.call('test_ai_key', 'gsk_wrong_key_000'), { success: false, error: 'Ungültiger API-Key. Bitte prüfe ob der Key korrekt ist.' });
    assert.deepEqual(await k.call('test_ai_key', ' gsk_right_key_1234 '), { success: true });
    const probe = (await groqChats()).at(-1);
    assert.deepEqual(probe.json, { model: 'openai/gpt-oss-20b', messages: [{ role: 'user', content: 'Say OK.' }], max_tokens: 5 });

    assert.deepEqual(await k.call('save_ai_key', 'gsk_first_key_0000'), { success: true, connected: true });
    assert.equal(fs.statSync(cfg).mode & 0o777, 0o600);  // created for the user alone
    fs.writeFileSync(cfg, JSON.stringify({ ngrok_token: 'ngr_x', groq_api_key: 'old', other: [1] }));
    assert.deepEqual(await k.call('save_ai_key', '  gsk_saved_key_5678  '), { success: true, connected: true });
    assert.deepEqual(JSON.parse(fs.readFileSync(cfg, 'utf8')), { ngrok_token: 'ngr_x', groq_api_key: 'gsk_saved_key_5678', other: [1] });
    assert.equal(fs.statSync(cfg).mode & 0o777, 0o600);
    assert.deepEqual(await k.call('get_ai_key_status'), { has_key: true, masked: 'gsk_save...5678', connected: true });
    await groq.script([{ reply: 'ok' }]);
    await k.call('ask_dm_assistant', 'Hallo');
    assert.equal((await groqChats()).at(-1).headers.authorization, 'Bearer gsk_saved_key_5678');

    assert.deepEqual(await k.call('save_ai_key', ''), { success: true, connected: false });
    assert.equal(await k.call('ask_dm_assistant', 'Hallo'), 'NO_KEY');
    assert.equal((await k.rawCall('main', 'save_ai_key', [5])).status, 422);
    assert.equal((await k.rawCall('main', 'ask_dm_assistant', [])).status, 422);
    for (const secret of [KEY, 'gsk_saved_key_5678', 'gsk_first_key_0000', 'gsk_right_key_1234', 'gsk_wrong_key_000'])
      assert.ok(!k.lines.some((l) => l.includes(secret)), `${secret} appeared in the log`);
  });
});

describe('AI bridge without key or Ollama', { timeout: 60000 }, () => {
  let k;
  before(async () => { k = await Karvelt.start({ env: { GROQ_API_KEY: undefined } }); });
  after(async () => { if (k) await k.stop(); });

  test('every assistant reports its not-ready answer', async () => {
    await k.waitForLine(/^\[AI\] Kein GROQ_API_KEY — nur lokale KI verfügbar\.$/);
    assert.deepEqual(await k.call('get_ai_key_status'), { has_key: false, masked: '', connected: false });
    assert.equal(await k.call('ask_dm_assistant', 'Hallo'), 'NO_KEY');
    assert.deepEqual(await k.call('chat_assistant', 'Hallo', null), { response: null, engine: null, error: 'NO_KEY' });
    assert.equal(await k.call('chat_with_npc', {}, 'Hallo', []), '**Stille.** (KI nicht bereit)');
    assert.deepEqual(await k.call('get_ollama_status'), { running: false, has_model: false, models: [] });
    assert.deepEqual(await k.call('ask_ai_direct', 'x'), { response: null, model: 'ollama', error: 'OLLAMA_NOT_READY' });
    assert.deepEqual(await k.call('ask_ollama_raw', 'x'), { response: null, error: 'OLLAMA_NOT_READY' });
    assert.deepEqual(await k.call('ask_ai_direct', 'x', 'groq'), { response: null, model: 'groq', error: 'NO_KEY' });
  });
});
