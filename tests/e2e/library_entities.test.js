// Entity files and listings over the headless bridge: what save_entity writes byte
// for byte, the character merge across saves, updates from the viewer, and the
// listings the library pages read.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, VERSION, until } from './lib/karvelt.js';

const read = (p) => fs.readFileSync(p, 'utf8');
const json4 = (v) => JSON.stringify(v, null, 4);

describe('save_entity', () => {
  let k;
  before(async () => { k = await Karvelt.start(); });
  after(async () => { await k.stop(); });

  test('start-up creates the seven folders and no others folder', () => {
    const got = fs.readdirSync(k.library).sort();
    assert.deepEqual(got, ['characters', 'creatures', 'documents', 'items', 'npcs', 'spells', 'stories']);
  });

  test('folder by type, result members in order, files byte for byte', async () => {
    const rec = { type: 'creature', data: { name: 'Zwölf  Äpfel\t', cr: 0.5, imageUrl: 'img/g.png' },
                  markdown: '# Zwölf Äpfel\n\nText', dmMarkdown: 'nur für Charaktere' };
    const res = await k.call('save_entity', rec);
    const md = path.join(k.library, 'creatures', 'Zwölf Äpfel.md');
    assert.deepEqual(Object.keys(res), ['name', 'type', 'path', 'extraFilesSaved', 'success']);
    assert.deepEqual(res, { name: 'Zwölf  Äpfel\t', type: 'creature', path: md, extraFilesSaved: [], success: true });
    assert.equal(read(md), rec.markdown);
    assert.equal(read(md.replace(/\.md$/, '.json')), json4(rec));
    assert.ok(!fs.existsSync(path.join(k.library, 'creatures', 'Zwölf Äpfel_DM.md')), 'creatures get no DM document');
  });

  test('unknown or missing type lands in others', async () => {
    const a = await k.call('save_entity', { data: { name: 'Ohne Typ' } });
    assert.equal(a.type, 'others');
    assert.equal(read(path.join(k.library, 'others', 'Ohne Typ.md')), '');
    const b = await k.call('save_entity', { type: 'monster', data: { name: 'A/B: C?' }, markdown: 'x' });
    assert.equal(b.type, 'monster');
    assert.equal(b.path, path.join(k.library, 'others', 'AB C.md'));
  });

  test('names that sanitise to nothing give Unbenannt', async () => {
    const q = await k.call('save_entity', { type: 'item', data: { name: '???' }, markdown: 'q' });
    assert.equal(q.name, '???');
    assert.equal(q.path, path.join(k.library, 'items', 'Unbenannt.md'));
    const none = await k.call('save_entity', { type: 'item', data: {}, markdown: 'n' });
    assert.equal(none.name, 'Unbenannt');
    assert.equal(read(path.join(k.library, 'items', 'Unbenannt.md')), 'n');
    const tab = await k.call('save_entity', { type: 'item', data: { name: 'Alte\tKarte' } });
    assert.equal(path.basename(tab.path), 'AlteKarte.md');
  });

  test('a second save of the same name replaces the first', async () => {
    await k.call('save_entity', { type: 'creature', data: { name: 'Goblin', v: 1 }, markdown: 'eins' });
    await k.call('save_entity', { type: 'creature', data: { name: 'Goblin', v: 2 }, markdown: 'zwei' });
    const dir = path.join(k.library, 'creatures');
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('Goblin')).sort(), ['Goblin.json', 'Goblin.md']);
    assert.equal(read(path.join(dir, 'Goblin.md')), 'zwei');
    assert.equal(JSON.parse(read(path.join(dir, 'Goblin.json'))).data.v, 2);
    assert.ok(!fs.readdirSync(dir).some((f) => f.includes('.tmp')), 'no temporary file left behind');
  });

  test('extra documents: extension rule, meta record escaped, empty content skipped', async () => {
    const res = await k.call('save_entity', {
      type: 'story', data: { name: 'Kapitel' }, markdown: 'k',
      extraFiles: [{ name: 'Handout.txt', content: 'H' }, { name: 'Alte_Karte.md', content: 'Ö' },
                   { name: 'Leer', content: '' }, { name: '', content: 'x' }],
    });
    const docs = path.join(k.library, 'documents');
    assert.deepEqual(res.extraFilesSaved, [
      { name: 'Handout', path: path.join(docs, 'Handout.md') },
      { name: 'Alte_Karte', path: path.join(docs, 'Alte_Karte.md') },
    ]);
    assert.equal(read(path.join(docs, 'Handout.md')), 'H');
    assert.equal(read(path.join(docs, 'Alte_Karte.json')),
      '{\n    "type": "document",\n    "data": {\n        "name": "Alte Karte",\n        "type": "Dokument"\n    }\n}');
    assert.ok(!fs.existsSync(path.join(docs, 'Leer.md')));
  });

  test('a failing extraFiles member answers null, after the entry itself was written', async () => {
    const res = await k.call('save_entity', { type: 'spell', data: { name: 'Feuerball' }, markdown: 'f', extraFiles: null });
    assert.equal(res, null);
    assert.ok(fs.existsSync(path.join(k.library, 'spells', 'Feuerball.json')));
    assert.ok(k.lines.some((l) => l.startsWith('Save Error: ')));
  });

  test('a wrongly typed entity fails the call', async () => {
    const r = await k.rawCall('main', 'save_entity', ['nope']);
    assert.equal(r.status, 422);
  });
});

describe('characters', () => {
  let k;
  before(async () => { k = await Karvelt.start(); });
  after(async () => { await k.stop(); });
  const file = () => path.join(k.library, 'characters', 'Thorin.json');
  const save = (data, extra = {}) => k.call('save_entity', { type: 'character', data: { name: 'Thorin', ...data }, markdown: '# Thorin', ...extra });

  test('DM document only when non-empty; an older one stays', async () => {
    await save({}, { dmMarkdown: 'Geheimnis' });
    const dm = path.join(k.library, 'characters', 'Thorin_DM.md');
    assert.equal(read(dm), 'Geheimnis');
    await save({}, { dmMarkdown: '' });
    assert.equal(read(dm), 'Geheimnis');
  });

  test('playData and hit points carried across saves', async () => {
    await save({ currentHp: 7, maxHp: 20, playData: { a: 1, b: 2 } });
    await save({ currentHp: 20, maxHp: 20, playData: { b: 3 } });
    let stored = JSON.parse(read(file()));
    assert.deepEqual(stored.data.playData, { a: 1, b: 3 });
    assert.equal(stored.data.currentHp, 7);
    await save({ currentHp: 15, maxHp: 20, playData: null });
    stored = JSON.parse(read(file()));
    assert.equal(stored.data.currentHp, 15);
    assert.deepEqual(stored.data.playData, { a: 1, b: 3 });
  });

  test('a stored record that does not parse skips the merge and still saves', async () => {
    fs.writeFileSync(file(), '{broken');
    const res = await save({ currentHp: 20, maxHp: 20 });
    assert.equal(res.success, true);
    assert.equal(JSON.parse(read(file())).data.currentHp, 20);
    await k.waitForLine(/^\[SAVE\] playData merge skipped: /);
  });
});

describe('updates and reads', () => {
  let k;
  before(async () => {
    k = await Karvelt.start();
    await k.call('save_entity', { type: 'npc', data: { name: 'Mira' }, markdown: 'alt' });
  });
  after(async () => { await k.stop(); });

  test('save_updated_entity writes both files from the .md or the .json path', async () => {
    const md = path.join(k.library, 'npcs', 'Mira.md');
    const rec = { type: 'npc', data: { name: 'Mira', title: 'Weise' }, markdown: 'neu' };
    assert.equal(await k.call('save_updated_entity', md, rec), true);
    assert.equal(read(md), 'neu');
    assert.equal(read(md.replace('.md', '.json')), json4(rec));
    const noMd = { type: 'npc', data: { name: 'Mira' } };
    assert.equal(await k.call('save_updated_entity', md.replace('.md', '.json'), noMd), true);
    assert.equal(read(md), 'neu');
    assert.equal(read(md.replace('.md', '.json')), json4(noMd));
  });

  test('save_updated_entity refuses paths outside the library and other file kinds', async () => {
    const outside = path.join(k.dir, 'outside.json');
    fs.writeFileSync(outside, 'keep');
    for (const p of [outside, path.join(k.library, 'npcs', '..', '..', 'outside.json'),
                     path.join(k.library, 'npcs', 'Mira.txt'), path.join(k.library, 'npcs', 'Mira')]) {
      assert.equal(await k.call('save_updated_entity', p, { markdown: 'x' }), false, p);
    }
    assert.equal(read(outside), 'keep');
    assert.ok(!fs.existsSync(path.join(k.library, 'npcs', 'Mira.txt')));
    await k.waitForLine(/^Fehler beim Speichern von Update .*outside\.json: /);
  });

  test('a DM document path updates that Markdown only', async () => {
    await k.call('save_entity', { type: 'character', data: { name: 'Kara' }, markdown: 'k', dmMarkdown: 'alt' });
    const dm = path.join(k.library, 'characters', 'Kara_DM.md');
    const before = read(path.join(k.library, 'characters', 'Kara.json'));
    assert.equal(await k.call('save_updated_entity', dm, { markdown: 'neu geheim' }), true);
    assert.equal(read(dm), 'neu geheim');
    assert.equal(read(path.join(k.library, 'characters', 'Kara.json')), before);
    assert.ok(!fs.existsSync(path.join(k.library, 'characters', 'Kara_DM.json')));
  });

  test('read_json_data follows .md to .json; null content is a failure', async () => {
    const md = path.join(k.library, 'npcs', 'Mira.md');
    const ok = await k.call('read_json_data', md);
    assert.deepEqual(ok, { success: true, data: { type: 'npc', data: { name: 'Mira' } }, path: md.replace('.md', '.json') });
    const nul = path.join(k.library, 'npcs', 'Null.json');
    fs.writeFileSync(nul, 'null');
    assert.deepEqual(await k.call('read_json_data', nul),
      { success: false, error: 'Datei konnte nicht gelesen werden: ' + nul });
    const r = await k.rawCall('main', 'read_json_data', []);
    assert.equal(r.status, 422);
    assert.equal(await k.call('get_version'), VERSION);
  });

  test('load_entity: the picked file, or null when cancelled; the dialog as shown', async () => {
    const picked = path.join(k.library, 'npcs', 'Mira.json');
    await k.queueDialogs([picked, null]);
    assert.deepEqual(await k.call('load_entity'), { type: 'npc', data: { name: 'Mira' } });
    assert.equal(await k.call('load_entity'), null);
    const shown = (await k.dialogs()).slice(-2);
    for (const d of shown) {
      assert.deepEqual(d, { kind: 'open', title: '', proposed_name: null, default_extension: null, filters: [['JSON', '*.json']] });
    }
  });
});

describe('listings', () => {
  let k;
  before(async () => {
    k = await Karvelt.start();
    const lib = k.library;
    const w = (rel, text) => { fs.mkdirSync(path.dirname(path.join(lib, rel)), { recursive: true }); fs.writeFileSync(path.join(lib, rel), text); };
    w('creatures/Goblin.md', '# Anders\n');
    w('creatures/Goblin.json', JSON.stringify({ data: { name: 'Goblin der Große', imageUrl: 'img/g.png' } }));
    w('stories/Alter_Turm.md', '# Der alte Turm\n\nText ![Karte](maps/turm.png)\n');
    w('stories/Ohne_Titel.md', 'kein Titel');
    w('items/Zwerg.md', ''); w('items/apfel.md', ''); w('items/Äxte.md', '');
    w('items/Spät.md', 'x'.repeat(4100) + '![](late.png)');
    w('items/Html.md', "<img alt='a' src='h.png'>");
    w('characters/Thorin.md', '# Thorin');
    w('characters/Thorin.json', JSON.stringify({ data: { name: 'Thorin', class: 'Krieger', str: '15', cha: 0, imageUrl: 't.png' } }));
    w('characters/Thorin_DM.md', '# Thorins Geheimnis');
    w('characters/Schwach.md', '');
    w('characters/Schwach.json', JSON.stringify({ name: 'Schwach', str: 'stark', cha: 14, level: null }));
    w('characters/Kaputt.md', '');
    w('characters/Kaputt.json', '{');
    w('documents/Notes.MD', 'upper');
  });
  after(async () => { await k.stop(); });

  test('category listing: companion, title and image rules, code-point order', async () => {
    const c = await k.call('get_library_category_details', 'creatures');
    assert.deepEqual(c, [{ name: 'Goblin der Große', path: path.join(k.library, 'creatures', 'Goblin.md'), imageUrl: 'img/g.png', type: 'creatures' }]);
    const s = await k.call('get_library_category_details', 'stories');
    assert.deepEqual(s.map((p) => [p.name, p.imageUrl]), [['Der alte Turm', 'maps/turm.png'], ['Ohne Titel', '']]);
    const items = await k.call('get_library_category_details', 'items');
    assert.deepEqual(items.map((p) => [p.name, p.imageUrl]),
      [['Html', 'h.png'], ['Spät', ''], ['Zwerg', ''], ['apfel', ''], ['Äxte', '']]);
    const chars = await k.call('get_library_category_details', 'characters');
    assert.deepEqual(chars.map((p) => p.name), ['Kaputt', 'Schwach', 'Thorin', 'Thorins Geheimnis']);
  });

  test('folder names that leave the library list nothing', async () => {
    for (const bad of ['..', '.', 'items/../..', '/etc', '../library/items']) {
      assert.deepEqual(await k.call('get_library_category_details', bad), [], bad);
      assert.deepEqual(await k.call('list_library_files', bad), [], bad);
    }
    assert.deepEqual(await k.call('get_library_category_details', 'fehlt'), []);
  });

  test('list_library_files leaves DM documents out', async () => {
    const got = (await k.call('list_library_files', 'characters')).map((p) => path.basename(p)).sort();
    assert.deepEqual(got, ['Kaputt.md', 'Schwach.md', 'Thorin.md']);
    assert.ok((await k.call('list_library_files', 'characters')).every((p) => path.isAbsolute(p)));
  });

  test('all-files listing: member order, follows files written by hand, shared with viewers', async () => {
    const first = await k.call('get_all_library_files_optimized');
    assert.deepEqual(Object.keys(first), ['creatures', 'items', 'npcs', 'characters', 'stories', 'documents', 'spells']);
    assert.deepEqual(await k.call('get_all_library_files_optimized'), first);
    // Written outside the program: in the listing within 2 s, without a save.
    fs.writeFileSync(path.join(k.library, 'npcs', 'Hand.md'), '# Von Hand');
    const seen = await until(async () => {
      const listing = await k.call('get_all_library_files_optimized');
      return listing.npcs.some((p) => p.name === 'Von Hand') && listing;
    }, { timeout: 2000, what: 'the card written by hand' });
    assert.equal((await k.call('get_library_category_details', 'npcs')).length, 1);
    await k.call('open_viewer'); await k.call('open_viewer');
    assert.deepEqual(await k.callIn('viewer-1', 'get_all_library_files_optimized'), seen);
    await k.call('save_entity', { type: 'spell', data: { name: 'Licht' }, markdown: '' });
    const fresh = await k.callIn('viewer-2', 'get_all_library_files_optimized');
    assert.ok(fresh.spells.some((p) => p.name === 'Licht'));
    assert.deepEqual(fresh.npcs.map((p) => p.name), ['Von Hand']);
    assert.deepEqual(await k.callIn('viewer-1', 'get_all_library_files_optimized'), fresh);
  });

  test('read_markdown and read_files_from_paths', async () => {
    const goblin = path.join(k.library, 'creatures', 'Goblin.md');
    assert.equal(await k.call('read_markdown', goblin), '# Anders\n');
    assert.equal(await k.call('read_markdown', ''), null);
    assert.equal(await k.call('read_markdown', goblin + '.fehlt'), null);
    const notes = path.join(k.library, 'documents', 'Notes.MD');
    const got = await k.callIn('viewer-1', 'read_files_from_paths', [path.join(k.library, 'fehlt.md'), notes]);
    assert.deepEqual(got, [{ name: 'Notes', content: 'upper', path: notes }]);
    assert.deepEqual(await k.call('read_files_from_paths', null), []);
  });

  test('load_markdown_files: multiple selection, null when cancelled, both bridges', async () => {
    const a = path.join(k.library, 'stories', 'Alter_Turm.md');
    const b = path.join(k.library, 'stories', 'Ohne_Titel.md');
    await k.queueDialogs([[a, b], null, a]);
    const got = await k.call('load_markdown_files');
    assert.deepEqual(got.map((r) => r.name), ['Alter_Turm', 'Ohne_Titel']);
    assert.equal(await k.callIn('viewer-1', 'load_markdown_files'), null);
    assert.deepEqual((await k.callIn('viewer-2', 'load_markdown_files')).map((r) => r.path), [a]);
    const shown = (await k.dialogs()).slice(-3);
    for (const d of shown) assert.deepEqual(d, { kind: 'open_multiple', title: '', proposed_name: null, default_extension: null, filters: [['Markdown', '*.md']] });
  });

  test('get_characters_for_chat: companions only, str and cha rules', async () => {
    const got = await k.callIn('viewer-1', 'get_characters_for_chat');
    assert.deepEqual(got, [
      { name: 'Schwach', class: '', race: '', level: null, str: 10, cha: 10, background: '', appearance: '', personalityTraits: '', imageUrl: '' },
      { name: 'Thorin', class: 'Krieger', race: '', level: '', str: 15, cha: 10, background: '', appearance: '', personalityTraits: '', imageUrl: 't.png' },
    ]);
    assert.ok(k.lines.some((l) => l.startsWith('[FILE] JSON Ladefehler ') && l.includes('Kaputt.json')));
  });
});
