// The table tools' page logic that computes, under node's test runner: dice with
// "adv"/"dis" around a roll and the size limits, the tracker's numbering, skipping
// and stored state, failure kinds, e-mail and name checks, the spell's duration
// line, the item's sections, stored conditions, what the model badge names, and the
// paths of library change events.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import './lib/page_globals.js';

import * as D from '../../web_creator/js/lib/dice.js';
import * as T from '../../web_creator/js/lib/tracker.js';
import { failureKind } from '../../web_creator/js/lib/failure.js';
import { plausibleEmail } from '../../web_creator/js/lib/email.js';
import { withoutLeadingDots } from '../../web_creator/js/creators/names.js';
import { sanitizeFilename } from '../../web_creator/js/creators/page.js';
import { durationLine } from '../../web_creator/js/creators/spell.js';
import { sectionsShown } from '../../web_creator/js/creators/item.js';
import { conditionsFromStore, conditionsForStore, playFromRecord } from '../../web_creator/js/viewer/play_state.js';
import { answering } from '../../web_creator/js/widgets/model_badge.js';
import { changesOf, isLibraryFile } from '../../web_creator/js/page_events.js';
import { formatDate } from '../../web_creator/js/lib/table_texts.js';
import creatorTexts from '../../web_creator/js/texts/creators.js';

const tOf = (lang) => (key, vars) => {
  let s = creatorTexts[lang][key] ?? key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return s;
};

describe('dice', () => {
  test('"adv" and "dis" before or after a roll give its d20 the second die', () => {
    const cases = [
      ['1d20+5 adv', '2d20kh1 + 5'],
      ['1d20 + 5 dis', '2d20kl1 + 5'],
      ['d20-1 Vorteil', '2d20kh1 - 1'],
      ['dis 1d20+2', '2d20kl1 + 2'],
      ['+3 adv', '2d20kh1 + 3'],
      ['-1 nachteil', '2d20kl1 - 1'],
      ['1d20+1d4+2 adv', '2d20kh1 + 1d4 + 2'],
    ];
    for (const [input, want] of cases) assert.equal(D.formatTerms(D.parse(input)), want, input);
    const r = D.roll('1d20+5 adv', D.seededSource(7));
    assert.equal(r.terms[0].rolls.length, 2);
    assert.equal(r.total, Math.max(...r.terms[0].rolls.map((x) => x.value)) + 5);
  });

  test('what cannot roll with advantage, and rolls too large, are refused with a code', () => {
    const cases = [
      ['2d6 adv', 'syntax'], ['2d20 adv', 'syntax'], ['1d20+1d20 adv', 'syntax'], ['2d20kh1 adv', 'syntax'],
      ['1000d1000', 'too_many_dice'], ['101d6', 'too_many_dice'], ['1d1001', 'too_many_sides'],
      ['100d6+100d6+1d6', 'too_many_total'],
    ];
    for (const [input, code] of cases) {
      assert.throws(() => D.parse(input), (e) => e instanceof D.DiceError && e.code === code, input);
    }
    assert.equal(D.formatTerms(D.parse('100d6+100d6')), '100d6 + 100d6', 'the limits themselves are allowed');
    assert.equal(D.formatTerms(D.parse('1d1000')), '1d1000');
  });
});

describe('tracker', () => {
  const owl = (hp = 59) => ({ name: 'Eulenbär', kind: 'creature', source: '/lib/creatures/Eulenbär.md', hp, maxHp: hp, dexMod: 1 });
  const names = (s) => s.combatants.map((c) => c.name).sort();

  test('several of one entry are numbered, the first when the second arrives; other names stay', () => {
    let s = T.addFromEntry(T.emptyState(), owl(), 1);
    assert.deepEqual(names(s), ['Eulenbär']);
    s = T.addFromEntry(s, owl(), 1);
    assert.deepEqual(names(s), ['Eulenbär 1', 'Eulenbär 2']);
    s = T.addFromEntry(s, owl(), 2);
    assert.deepEqual(names(s), ['Eulenbär 1', 'Eulenbär 2', 'Eulenbär 3', 'Eulenbär 4']);
    // A renamed one keeps its name; the free number is used again.
    const two = s.combatants.find((c) => c.name === 'Eulenbär 2');
    s = T.updateCombatant(s, two.id, { name: 'Narbengesicht' });
    s = T.removeCombatant(s, s.combatants.find((c) => c.name === 'Eulenbär 3').id);
    s = T.addFromEntry(s, owl(), 1);
    assert.deepEqual(names(s), ['Eulenbär 1', 'Eulenbär 2', 'Eulenbär 4', 'Narbengesicht']);
    // Another entry of the same name counts apart.
    s = T.addFromEntry(s, { ...owl(), source: '/lib/creatures/Eulenbär_alt.md' }, 1);
    assert.equal(s.combatants.filter((c) => c.name === 'Eulenbär').length, 1);
    // Three at once are numbered from the start.
    assert.deepEqual(names(T.addFromEntry(T.emptyState(), owl(), 3)), ['Eulenbär 1', 'Eulenbär 2', 'Eulenbär 3']);
  });

  test('a character joins a fight once', () => {
    const lyra = { name: 'Lyra', kind: 'character', source: '/lib/characters/Lyra.md', hp: 30, maxHp: 38 };
    const s = T.addFromEntry(T.emptyState(), lyra, 3);
    assert.deepEqual(names(s), ['Lyra']);
    assert.equal(T.addFromEntry(s, lyra, 1), s);
  });

  test('turns skip creatures at 0 hit points, never characters; a new round starts past the end', () => {
    const mk = (name, kind, hp, initiative) => ({ name, kind, hp, maxHp: 10, initiative });
    let s = T.emptyState();
    for (const c of [mk('A', 'creature', 10, 20), mk('B', 'creature', 0, 15), mk('C', 'character', 0, 10), mk('D', 'other', 0, 5)]) {
      s = T.addCombatant(s, c);
    }
    const who = (x) => `${x.round}:${x.combatants[x.turn]?.name}`;
    const seen = [];
    for (let i = 0; i < 5; i++) { s = T.nextTurn(s); seen.push(who(s)); }
    assert.deepEqual(seen, ['1:A', '1:C', '2:A', '2:C', '3:A']);
    s = T.previousTurn(s);
    assert.equal(who(s), '2:C');
    s = T.previousTurn(s);
    assert.equal(who(s), '2:A');
    // The first one down: the fight starts with the first who can act.
    let f = T.addCombatant(T.addCombatant(T.emptyState(), mk('X', 'creature', 0, 20)), mk('Y', 'creature', 5, 10));
    f = T.nextTurn(f);
    assert.equal(who(f), '1:Y');
    // Everyone down: the rounds still pass.
    let all = T.addCombatant(T.emptyState(), mk('Z', 'creature', 0, 3));
    all = T.nextTurn(T.nextTurn(all));
    assert.equal(all.round, 2);
    assert.deepEqual([T.isDown({ kind: 'creature', hp: 0, maxHp: 0 }), T.isDown({ kind: 'character', hp: 0, maxHp: 9 })], [false, false]);
  });

  test('a stored state comes back checked', () => {
    const cases = [
      [null, { round: 0, turn: -1, n: 0 }],
      [{ combatants: 'x' }, { round: 0, turn: -1, n: 0 }],
      [{ round: 3, turn: 1, combatants: [{ name: 'A', hp: 4 }, null, { name: 'B' }] }, { round: 3, turn: 1, n: 2 }],
      [{ round: -2, turn: 7, combatants: [{ name: 'A' }] }, { round: 0, turn: 0, n: 1 }],
    ];
    for (const [stored, want] of cases) {
      const s = T.restoreState(stored);
      assert.deepEqual({ round: s.round, turn: s.turn, n: s.combatants.length }, want, JSON.stringify(stored));
    }
    const back = T.restoreState(JSON.parse(JSON.stringify(T.addFromEntry(T.emptyState(), owl(40), 2))));
    assert.deepEqual(back.combatants.map((c) => [c.name, c.source, c.hp]),
      [['Eulenbär 1', '/lib/creatures/Eulenbär.md', 40], ['Eulenbär 2', '/lib/creatures/Eulenbär.md', 40]]);
  });
});

describe('play state of characters', () => {
  test('stored conditions become the tracker\'s keys; free texts stay', () => {
    assert.deepEqual(conditionsFromStore(['Vergiftet', 'poisoned', 'Liegend', 'Segen von Tyr', '']), ['poisoned', 'prone', 'Segen von Tyr']);
    assert.deepEqual(conditionsFromStore('Blinded, verängstigt'), ['blinded', 'frightened']);
    assert.deepEqual(conditionsForStore(['poisoned', 'Segen von Tyr'], tOf('de')), ['Vergiftet', 'Segen von Tyr']);
    assert.deepEqual(conditionsForStore(['poisoned'], tOf('en')), ['Poisoned']);
  });

  test('hit points from a record: the current value, the maximum when it is empty', () => {
    const cases = [
      [{ data: { maxHp: 38, currentHp: 30, playData: { tempHp: 5, conditions: ['Liegend'] } } }, { hp: 30, maxHp: 38, tempHp: 5, conditions: ['prone'] }],
      [{ data: { maxHp: '38', currentHp: '' } }, { hp: 38, maxHp: 38, tempHp: 0, conditions: [] }],
      [{ maxHp: 12, currentHp: 0 }, { hp: 0, maxHp: 12, tempHp: 0, conditions: [] }],
    ];
    for (const [rec, want] of cases) assert.deepEqual(playFromRecord(rec), want, JSON.stringify(rec));
  });
});

describe('page checks', () => {
  test('failure kinds of the texts the back end passes on', () => {
    const cases = [
      ['Connection error: Couldn\'t connect to server', 'offline'],
      ['Could not resolve host: api.groq.com', 'offline'],
      ['Failed to fetch', 'offline'],
      ['SSL certificate problem: unable to get local issuer certificate', 'offline'],
      ['Request timed out: Timeout was reached', 'timeout'],
      ['Operation timed out after 10001 milliseconds with 0 bytes received', 'timeout'],
      ['Ungültiger API-Key. Bitte prüfe ob der Key korrekt ist.', 'key'],
      ['Error code: 401 - {"error":{"code":"invalid_api_key"}}', 'key'],
      ['Error code: 500 - {"error":{"type":"internal_server_error"}}', 'server'],
      ['HTTP 503', 'server'],
      ['etwas ganz anderes', 'unknown'],
      ['', 'unknown'],
    ];
    for (const [text, kind] of cases) assert.equal(failureKind(text), kind, text);
  });

  test('an e-mail address is empty or plausible', () => {
    const good = ['', '   ', 'gm@example.com', ' gm@example.com ', 'a.b+c@mail.example.org', 'x@ex-ample.de'];
    const bad = ['gm', 'gm@', '@example.com', 'gm@example', 'gm@example.c', 'g m@example.com', 'gm@@example.com',
      'gm@1.2.3.4', '<gm>@example.com', 'gm@example.com, other@example.com'];
    for (const e of good) assert.equal(plausibleEmail(e), true, JSON.stringify(e));
    for (const e of bad) assert.equal(plausibleEmail(e), false, JSON.stringify(e));
  });

  test('a name never makes a hidden dot-file', () => {
    const cases = [
      ['../../etc/passwd', 'etc/passwd', 'etcpasswd'],
      ['.versteckt', 'versteckt', 'versteckt'],
      ['  ...Die Drei', 'Die Drei', 'Die Drei'],
      ['/.\\.:x', 'x', 'x'],
      ['Goblin', 'Goblin', 'Goblin'],
      ['Dr. Eisen', 'Dr. Eisen', 'Dr. Eisen'],
      ['...', '', ''],
    ];
    for (const [name, kept, file] of cases) {
      assert.equal(withoutLeadingDots(name), kept, name);
      assert.equal(sanitizeFilename(withoutLeadingDots(name)), file, name);
      assert.ok(!sanitizeFilename(withoutLeadingDots(name)).startsWith('.'), name);
    }
  });

  test('concentration goes in front of a spell\'s duration once, in either language', () => {
    const cases = [
      ['de', { duration: '1 Minute', concentration: true }, 'Konzentration, bis zu 1 Minute'],
      ['de', { duration: 'Konzentration, bis zu 1 Minute', concentration: true }, 'Konzentration, bis zu 1 Minute'],
      ['de', { duration: 'konzentration bis zu 10 Minuten', concentration: true }, 'Konzentration, bis zu 10 Minuten'],
      ['de', { duration: 'Concentration, up to 1 hour', concentration: true }, 'Konzentration, bis zu 1 hour'],
      ['en', { duration: 'Concentration, up to 1 minute', concentration: true }, 'Concentration, up to 1 minute'],
      ['en', { duration: '1 minute', concentration: false }, '1 minute'],
      ['de', { duration: '', concentration: true }, 'Konzentration'],
    ];
    for (const [lang, v, want] of cases) assert.equal(durationLine(v, tOf(lang)), want, JSON.stringify(v));
  });

  test('an item shows the weapon and armour fields its type needs, and any that hold something', () => {
    const cases = [
      [{ itemType: 'weapon' }, { weapon: true, armor: false }],
      [{ itemType: 'armor' }, { weapon: false, armor: true }],
      [{ itemType: 'shield' }, { weapon: false, armor: true }],
      [{ itemType: 'potion' }, { weapon: false, armor: false }],
      [{ itemType: 'ring', ac: '+1' }, { weapon: false, armor: true }],
      [{ itemType: 'weapon', stealthDisadvantage: true }, { weapon: true, armor: true }],
      [{ itemType: 'wondrous', properties: ['magical'] }, { weapon: true, armor: false }],
    ];
    for (const [v, want] of cases) assert.deepEqual(sectionsShown(v), want, JSON.stringify(v));
  });

  test('the model badge names what will really answer', () => {
    const cases = [
      [{ key: { has_key: true, connected: true }, ollama: { running: true, models: ['llama3.2:3b'] }, chosen: 'llama3.2:3b' }, 'groq'],
      [{ key: { has_key: true, connected: false }, ollama: { running: true, models: ['llama3.2:3b'] }, chosen: 'groq' }, 'ollama:llama3.2:3b'],
      [{ key: { has_key: false }, ollama: { running: true, models: ['a', 'mistral:7b'] }, chosen: 'mistral:7b' }, 'ollama:mistral:7b'],
      [{ key: { has_key: false }, ollama: { running: true, models: ['a'] }, chosen: 'weg:1b' }, 'ollama:a'],
      [{ key: { has_key: false }, ollama: { running: true, models: [] }, chosen: 'groq' }, 'none'],
      [{ key: { has_key: false }, ollama: { running: false, models: [] }, chosen: 'groq' }, 'none'],
      [{ key: null, ollama: null, chosen: 'groq' }, 'none'],
    ];
    for (const [state, want] of cases) {
      const a = answering(state);
      assert.equal(a.kind === 'ollama' ? `ollama:${a.model}` : a.kind, want, JSON.stringify(state));
    }
  });

  test('library change events name the entry each file belongs to', () => {
    const changes = changesOf({ changes: [{ kind: 'written', path: 'creatures/Eulenbär.json' }, { kind: 'removed', path: 'npcs\\Mira.md' },
      { kind: 'written' }, null, { kind: 'odd', path: '/characters/Lyra_DM.md' }] });
    assert.deepEqual(changes, [
      { kind: 'written', path: 'creatures/Eulenbär.json', entry: 'creatures/Eulenbär.md' },
      { kind: 'removed', path: 'npcs/Mira.md', entry: 'npcs/Mira.md' },
      { kind: 'written', path: 'characters/Lyra_DM.md', entry: 'characters/Lyra_DM.md' },
    ]);
    assert.equal(isLibraryFile('/home/gm/library/npcs/Mira.md', 'npcs/Mira.md'), true);
    assert.equal(isLibraryFile('C:\\Karvelt\\library\\npcs\\Mira.md', 'npcs/Mira.md'), true);
    assert.equal(isLibraryFile('/home/gm/library/npcs/AMira.md', 'npcs/Mira.md'), false);
    assert.equal(isLibraryFile('', 'npcs/Mira.md'), false);
  });

  test('dates in the language\'s form', () => {
    assert.equal(formatDate('2024-05-04', 'de'), '04.05.2024');
    assert.equal(formatDate('2024-05-04', 'en'), 'May 4, 2024');
    assert.equal(formatDate('kein Datum', 'de'), 'kein Datum');
  });
});
