// The page modules that compute, under node's test runner: the dice notation and
// roller, the encounter maths of 2014 and 2024, the statblock line format ⇄ creature
// fields, and the initiative tracker.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import './lib/page_globals.js';

import * as D from '../../web_creator/js/lib/dice.js';
import * as E from '../../web_creator/js/lib/encounter.js';
import * as T from '../../web_creator/js/lib/tracker.js';
import { parseStatblock, formatStatblock, STATBLOCK_LINES, hintsFromFields } from '../../web_creator/js/creators/statblock_format.js';
import { normalizeDesign } from '../../web_creator/js/settings/design.js';
import { sanitizeFilename, attachmentsToExtraFiles, extraFilesToAttachments } from '../../web_creator/js/creators/page.js';

// A source answering the given 32-bit values in turn (and failing when they run out).
function scripted(values) {
  let i = 0;
  const src = () => {
    if (i >= values.length) throw new Error('scripted source exhausted');
    return values[i++];
  };
  src.used = () => i;
  return src;
}
// Faces 1..n written as source values (x % sides + 1 = face).
const faces = (...f) => f.map((v) => v - 1);

describe('dice notation', () => {
  test('parses a table of notations into canonical terms', () => {
    const cases = [
      ['d20', '1d20'],
      ['1d20+5', '1d20 + 5'],
      ['2d6 - 1', '2d6 - 1'],
      ['4d6kh3', '4d6kh3'],
      ['4d6k3', '4d6kh3'],
      ['4d6dl1', '4d6dl1'],
      ['4d6d1', '4d6dl1'],
      ['2d20kl1+3', '2d20kl1 + 3'],
      ['3d8dh1', '3d8dh1'],
      ['d%', '1d100'],
      ['3W6', '3d6'],
      ['1d8+1d6+2', '1d8 + 1d6 + 2'],
      ['adv', '2d20kh1'],
      ['dis+4', '2d20kl1 + 4'],
      ['Vorteil - 1', '2d20kh1 - 1'],
      ['-1d4+10', '-1d4 + 10'],
      ['  2D10  +  d4 ', '2d10 + 1d4'],
      ['7', '7'],
    ];
    for (const [input, want] of cases) assert.equal(D.formatTerms(D.parse(input)), want, input);
  });

  test('rejects malformed and oversized notations with a code', () => {
    const cases = [
      ['', 'empty'], ['   ', 'empty'], ['d', 'syntax'], ['2x6', 'syntax'], ['1d20++2', 'syntax'], ['1d20+', 'syntax'],
      ['4d6 d8', 'syntax'], ['0d6', 'syntax'], ['1d0', 'syntax'], ['3d6kh4', 'keep_range'], ['2d6dl3', 'keep_range'],
      ['1001d6', 'too_many_dice'], ['1d100001', 'too_many_sides'], [Array(52).fill('1').join('+'), 'too_many_terms'],
      ['d20adv', 'syntax'],
    ];
    for (const [input, code] of cases) {
      assert.throws(() => D.parse(input), (e) => e instanceof D.DiceError && e.code === code, JSON.stringify(input));
    }
  });

  test('keeps and drops the right dice', () => {
    const cases = [
      ['4d6kh3', faces(6, 1, 5, 3), 14, [true, false, true, true]],
      ['4d6kl1', faces(6, 1, 5, 3), 1, [false, true, false, false]],
      ['4d6dl1', faces(2, 2, 2, 2), 6, [false, true, true, true]],
      ['4d6dh2', faces(6, 1, 5, 3), 4, [false, true, false, true]],
      ['2d20kh1+5', faces(5, 17), 22, [false, true]],
      ['adv', faces(5, 17), 17, [false, true]],
      ['dis', faces(5, 17), 5, [true, false]],
      ['1d8+1d6-2', faces(8, 1), 7, [true]],
      ['-1d4+10', faces(3), 7, [true]],
    ];
    for (const [notation, values, total, kept] of cases) {
      const r = D.roll(notation, scripted(values));
      assert.equal(r.total, total, notation);
      assert.deepEqual(r.terms[0].rolls.map((x) => x.kept), kept, notation);
    }
  });

  test('a seeded source gives the same rolls again, and every total stays in bounds', () => {
    const a = D.roll('10d20kh3+4d6dl1-2', D.seededSource(7));
    const b = D.roll('10d20kh3+4d6dl1-2', D.seededSource(7));
    assert.deepEqual(a, b);
    const src = D.seededSource(99);
    for (const n of ['4d6kh3', '2d20kl1+5', '1d100', '3d8dh1-1d4', 'adv-2']) {
      const { min, max } = D.bounds(D.parse(n));
      for (let i = 0; i < 500; i++) {
        const r = D.roll(n, src);
        assert.ok(r.total >= min && r.total <= max, `${n}: ${r.total} outside ${min}..${max}`);
      }
    }
  });

  test('rejection sampling throws away the incomplete top block of 2^32', () => {
    const TOP = 2 ** 32;
    for (const sides of [3, 6, 7, 10, 20, 100]) {
      const limit = TOP - (TOP % sides);
      // the last complete block maps onto every face exactly once
      for (let f = 0; f < sides; f++) assert.equal(D.randomInt(sides, scripted([limit - sides + f])), ((limit - sides + f) % sides) + 1);
      // every value from the limit up is drawn again
      const rejected = [];
      for (let x = limit; x < TOP; x++) rejected.push(x);
      const src = scripted([...rejected, 4]);
      assert.equal(D.randomInt(sides, src), (4 % sides) + 1, `d${sides}`);
      assert.equal(src.used(), rejected.length + 1);
    }
    assert.throws(() => D.randomInt(6, () => TOP - 1), (e) => e.code === 'source');
    assert.throws(() => D.randomInt(6, () => -1), (e) => e.code === 'source');
  });

  test('faces are uniform (chi-square, fixed seed)', () => {
    for (const sides of [6, 20]) {
      const n = 60000;
      const counts = new Array(sides).fill(0);
      const src = D.seededSource(12345 + sides);
      for (let i = 0; i < n; i++) counts[D.randomInt(sides, src) - 1] += 1;
      const expected = n / sides;
      const chi = counts.reduce((s, c) => s + (c - expected) ** 2 / expected, 0);
      // 99.9 % quantiles: 20.5 for 5 degrees of freedom, 43.8 for 19
      assert.ok(chi < (sides === 6 ? 20.5 : 43.8), `d${sides} chi-square ${chi.toFixed(1)}: ${counts}`);
    }
  });

  test('the crypto source answers 32-bit values', () => {
    const src = D.cryptoSource();
    for (let i = 0; i < 200; i++) {
      const x = src();
      assert.ok(Number.isInteger(x) && x >= 0 && x < 2 ** 32);
    }
  });

  test('d20 notation for the three modes', () => {
    assert.equal(D.d20Notation('normal', 0), '1d20');
    assert.equal(D.d20Notation('adv', 3), '2d20kh1+3');
    assert.equal(D.d20Notation('dis', -2), '2d20kl1-2');
  });
});

describe('encounter maths', () => {
  test('challenge rating to XP and proficiency bonus', () => {
    const cases = [['0', 10, 2], ['1/8', 25, 2], ['0.25', 50, 2], ['1/2', 100, 2], ['1', 200, 2], ['4', 1100, 2],
      ['5', 1800, 3], ['8', 3900, 3], ['9', 5000, 4], ['13', 10000, 5], ['17', 18000, 6], ['20', 25000, 6],
      ['21', 33000, 7], ['25', 75000, 8], ['30', 155000, 9]];
    for (const [cr, xp, pb] of cases) {
      assert.equal(E.crToXp(cr), xp, `CR ${cr}`);
      assert.equal(E.proficiencyByCr(cr), pb, `PB of CR ${cr}`);
    }
    for (const bad of ['', 'x', '31', '1/3', null]) assert.equal(E.crToXp(bad), 0, String(bad));
  });

  test('multiplier by monster count, shifted for small and large parties', () => {
    const cases = [
      [1, 4, 1], [2, 4, 1.5], [3, 4, 2], [6, 4, 2], [7, 4, 2.5], [10, 4, 2.5], [11, 4, 3], [14, 4, 3], [15, 4, 4], [40, 5, 4],
      [1, 2, 1.5], [2, 1, 2], [6, 2, 2.5], [15, 2, 5],
      [1, 6, 0.5], [2, 6, 1], [3, 8, 1.5], [15, 6, 3],
      [0, 4, 0],
    ];
    for (const [count, party, want] of cases) assert.equal(E.multiplierFor(count, party), want, `${count} vs ${party}`);
  });

  test('2014 rating against the threshold table', () => {
    const lv = (...pairs) => pairs.flatMap(([n, l]) => Array(n).fill(l));
    const cases = [
      // the rulebook's own example: three 3rd-level and one 2nd-level character against a bugbear and three hobgoblins
      { party: lv([3, 3], [1, 2]), monsters: [{ cr: '1', count: 1 }, { cr: '1/2', count: 3 }],
        want: { totalXp: 500, count: 4, multiplier: 2, adjustedXp: 1000, difficulty: 'hard', thresholds: { easy: 275, medium: 550, hard: 825, deadly: 1400 } } },
      { party: lv([4, 1]), monsters: [{ cr: '1' }], want: { adjustedXp: 200, difficulty: 'medium' } },
      { party: lv([5, 5]), monsters: [{ cr: '8' }], want: { adjustedXp: 3900, difficulty: 'hard' } },
      { party: lv([2, 10]), monsters: [{ cr: '5' }], want: { multiplier: 1.5, adjustedXp: 2700, difficulty: 'medium' } },
      { party: lv([6, 3]), monsters: [{ cr: '1/4', count: 8 }], want: { totalXp: 400, multiplier: 2, adjustedXp: 800, difficulty: 'easy' } },
      { party: lv([4, 20]), monsters: [{ cr: '1/8', count: 2 }], want: { adjustedXp: 75, difficulty: 'trivial' } },
      { party: lv([4, 3]), monsters: [{ cr: '3', count: 2 }], want: { adjustedXp: 2100, difficulty: 'deadly' } },
      { party: lv([4, 3]), monsters: [{ xp: 125, count: 2 }], want: { totalXp: 250, adjustedXp: 375, difficulty: 'easy' } },
      { party: lv([4, 3]), monsters: [], want: { difficulty: 'none', adjustedXp: 0 } },
      { party: [], monsters: [{ cr: '1' }], want: { difficulty: 'none' } },
    ];
    for (const { party, monsters, want } of cases) {
      const r = E.evaluate2014(party, monsters);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(r[k], v, `${JSON.stringify(party)} ${JSON.stringify(monsters)}: ${k}`);
    }
  });

  test('2024 rating against the XP budget, budget figures inclusive', () => {
    const cases = [
      [[5, 5, 5, 5], [{ cr: '3', count: 2 }], 'low', { low: 2000, moderate: 3000, high: 4400 }],
      [[5, 5, 5, 5], [{ xp: 2000 }], 'low', null],
      [[5, 5, 5, 5], [{ xp: 2001 }], 'moderate', null],
      [[10, 10, 10, 10], [{ cr: '10' }, { cr: '5', count: 2 }], 'high', { low: 6400, moderate: 9200, high: 12400 }],
      [[20], [{ cr: '24' }], 'beyond', { low: 6400, moderate: 13200, high: 22000 }],
      [[1, 2, 3], [{ cr: '1/4', count: 12 }], 'high', { low: 300, moderate: 450, high: 700 }],
      [[1, 1, 1, 1], [], 'none', null],
    ];
    for (const [party, monsters, difficulty, budget] of cases) {
      const r = E.evaluate2024(party, monsters);
      assert.equal(r.difficulty, difficulty, `${party} ${JSON.stringify(monsters)}`);
      if (budget) assert.deepEqual(r.budget, budget);
    }
    assert.equal(E.evaluate2024([5, 5, 5, 5], [{ cr: '3', count: 2 }]).remaining.low, 600);
  });

  test('adventuring day, party rows and level clamping', () => {
    assert.equal(E.adventuringDay2014([5, 5, 5, 5]), 14000);
    assert.equal(E.adventuringDay2014([1, 20]), 40300);
    assert.deepEqual(E.expandParty([{ count: 2, level: 3 }, { count: 1, level: 25 }, { count: 0, level: 4 }]), [3, 3, 20]);
    assert.deepEqual(E.partyThresholds2014([0, 'x']), E.partyThresholds2014([1, 1]));
  });

  test('the tables have twenty rows that never fall with the level', () => {
    for (const table of [E.THRESHOLDS_2014, E.BUDGET_2024]) {
      assert.equal(table.length, 20);
      for (let i = 1; i < 20; i++) table[i].forEach((v, j) => assert.ok(v >= table[i - 1][j], `row ${i + 1}`));
    }
    assert.equal(E.DAY_XP_2014.length, 20);
  });
});

describe('statblock line format', () => {
  const SAMPLE = [
    'NAME: Moorschrecken', 'GRÖSSE: Mittelgroß', 'TYP: Monstrosität', 'GESINNUNG: Neutral Böse',
    'RK: 14 (natürliche Rüstung)', 'TP: 45 (6d8+18)', 'TEMPO: 9m',
    'STR: 16', 'DEX: 12', 'CON: 16', 'INT: 5', 'WIS: 12', 'CHA: 6',
    'RETTUNGSWÜRFE: STÄ +5, KON +5', 'FERTIGKEITEN: Wahrnehmung +3', 'SCHWÄCHEN: Feuer', 'RESISTENZEN: Gift',
    'IMMUNITÄTEN: keine', 'SINNE: Dunkelsicht 18m, Passive Wahrnehmung 13', 'SPRACHEN: keine', 'SPRACHBEDINGUNG: keine',
    'HG: 3', 'BESCHREIBUNG: Ein aufgedunsener Leib aus Torf.', 'BEGEGNUNGSTEXT: Blasen steigen aus dem Moor.',
    'BEUTE: 50 GM, Klaue', 'REAKTIONEN: keine',
    'EIGENSCHAFTEN:', 'Sumpftarnung: Vorteil auf Heimlichkeit im Moor.', 'Amphibisch: Kann Luft und Wasser atmen.',
    'AKTIONEN:', 'Mehrfachangriff: Zwei Bissangriffe.', 'Biss: Nahkampfangriff +5, Reichweite 1,5m. Treffer: 10 (2d6+3) Stichschaden.',
  ].join('\n');
  const FIELDS = {
    name: 'Moorschrecken', size: 'Mittelgroß', creatureType: 'Monstrosität', alignment: 'Neutral Böse',
    ac: 14, acType: 'natürliche Rüstung', hp: 45, hpFormula: '6d8+18', speed: '9m',
    str: 16, dex: 12, con: 16, int: 5, wis: 12, cha: 6,
    saves: 'STÄ +5, KON +5', skills: 'Wahrnehmung +3', vulnerabilities: 'Feuer', resistances: 'Gift', immunities: '',
    senses: 'Dunkelsicht 18m, Passive Wahrnehmung 13', languages: '', languageNote: '', cr: '3',
    description: 'Ein aufgedunsener Leib aus Torf.', encounter: 'Blasen steigen aus dem Moor.', loot: '50 GM, Klaue',
    reactions: [],
    traits: [{ name: 'Sumpftarnung', desc: 'Vorteil auf Heimlichkeit im Moor.' }, { name: 'Amphibisch', desc: 'Kann Luft und Wasser atmen.' }],
    actions: [{ name: 'Mehrfachangriff', desc: 'Zwei Bissangriffe.' }, { name: 'Biss', desc: 'Nahkampfangriff +5, Reichweite 1,5m. Treffer: 10 (2d6+3) Stichschaden.' }],
  };

  test('the format text gives the form fields, nothing missing', () => {
    const { fields, missing } = parseStatblock(SAMPLE);
    assert.deepEqual(fields, FIELDS);
    assert.deepEqual(missing, []);
  });

  test('the fields give the format text back, line for line', () => {
    assert.equal(formatStatblock(FIELDS), SAMPLE);
    assert.deepEqual(parseStatblock(formatStatblock(FIELDS)).fields, FIELDS);
  });

  test('formatted labels follow the prescribed order', () => {
    const labels = formatStatblock({}).split('\n').map((l) => l.split(':')[0]);
    assert.deepEqual(labels, STATBLOCK_LINES.map(([label]) => label));
  });

  test('tolerates what small models write', () => {
    const text = [
      'Hier ist der Statblock:',
      '**NAME:** Grubenwurm',
      '- GROESSE: Groß',
      'Typ: Monstrosität',
      'RK: 13',
      'TP: 60',
      'STÄ: 18 (+4)',
      'SINNE:',
      'Erschütterungssinn 18m',
      'BESCHREIBUNG: Ein blasser Wurm.',
      'Er riecht nach Schwefel.',
      'REAKTIONEN: Zurückweichen: Bewegt sich als Reaktion 3m weg.',
      'EIGENSCHAFTEN:',
      '* Tunnelgräber: Gräbt sich durch Fels.',
      'Resistenzen: Er hat keine besonderen Resistenzen.',
      'AKTIONEN:',
      'Biss. Nahkampfangriff +6, Reichweite 3m.',
      'Treffer: 15 (2d10+4) Stichschaden.',
      'Ich hoffe, das hilft!',
    ].join('\n');
    const { fields, missing } = parseStatblock(text);
    assert.equal(fields.name, 'Grubenwurm');
    assert.equal(fields.size, 'Groß');
    assert.equal(fields.creatureType, 'Monstrosität');
    assert.equal(fields.ac, 13);
    assert.equal(fields.acType, '');
    assert.equal(fields.hp, 60);
    assert.equal(fields.hpFormula, '');
    assert.equal(fields.str, 18);
    assert.equal(fields.senses, 'Erschütterungssinn 18m');
    assert.equal(fields.description, 'Ein blasser Wurm. Er riecht nach Schwefel.');
    assert.deepEqual(fields.reactions, [{ name: 'Zurückweichen', desc: 'Bewegt sich als Reaktion 3m weg.' }]);
    // inside a section only capital labels end it: a trait called "Resistenzen" stays a trait
    assert.deepEqual(fields.traits.map((e) => e.name), ['Tunnelgräber', 'Resistenzen']);
    assert.equal(fields.resistances, undefined);
    assert.deepEqual(fields.actions, [{ name: 'Biss', desc: 'Nahkampfangriff +6, Reichweite 3m. Treffer: 15 (2d10+4) Stichschaden. Ich hoffe, das hilft!' }]);
    assert.ok(missing.includes('HG') && missing.includes('CHA') && !missing.includes('NAME') && !missing.includes('GRÖSSE'));
    assert.ok(!('dex' in fields), 'a missing line leaves its field out');
  });

  test('several reactions go under the header and come back', () => {
    const f = { ...FIELDS, reactions: [{ name: 'Parieren', desc: '+2 RK gegen einen Treffer.' }, { name: 'Ausweichen', desc: 'Halber Schaden.' }] };
    const text = formatStatblock(f);
    assert.match(text, /^REAKTIONEN:\nParieren: \+2 RK gegen einen Treffer\.\nAusweichen: Halber Schaden\.$/m);
    assert.deepEqual(parseStatblock(text).fields.reactions, f.reactions);
  });

  test('empty and garbage input', () => {
    assert.deepEqual(parseStatblock('').fields, {});
    assert.equal(parseStatblock(null).missing.length, STATBLOCK_LINES.length);
    const { fields } = parseStatblock('STR: stark\nRK: hoch');
    assert.equal(fields.str, undefined);
    assert.equal(fields.ac, 'hoch');
  });

  test('hints for the generator come from the same fields', () => {
    assert.deepEqual(hintsFromFields(FIELDS, { numTraits: 4, notes: 'im Moor' }), {
      name: 'Moorschrecken', cr: '3', size: 'Mittelgroß', type: 'Monstrosität', alignment: 'Neutral Böse', languages: '',
      numTraits: 4, numActions: 2, appearance: 'Ein aufgedunsener Leib aus Torf.', encounter: 'Blasen steigen aus dem Moor.', notes: 'im Moor',
    });
  });
});

describe('initiative tracker', () => {
  const fight = () => {
    let s = T.emptyState();
    s = T.addCombatant(s, { name: 'Goblin', initiative: 12, dexMod: 2, hp: 7 });
    s = T.addCombatant(s, { name: 'Lyra', initiative: 17, dexMod: 3, hp: 30, kind: 'character' });
    s = T.addCombatant(s, { name: 'Drache', initiative: 12, dexMod: 0, hp: 200,
      reminders: [{ label: 'Schwanz', kind: 'legendary', max: 3, used: 2 }] });
    s = T.addCombatant(s, { name: 'Ork' });
    return s;
  };

  test('sorts by initiative, then dexterity; no initiative goes last', () => {
    assert.deepEqual(fight().combatants.map((c) => c.name), ['Lyra', 'Goblin', 'Drache', 'Ork']);
  });

  test('turns advance, wrap into the next round and go back', () => {
    let s = fight();
    const seen = [];
    for (let i = 0; i < 6; i++) { s = T.nextTurn(s); seen.push(`${s.round}:${s.combatants[s.turn].name}`); }
    assert.deepEqual(seen, ['1:Lyra', '1:Goblin', '1:Drache', '1:Ork', '2:Lyra', '2:Goblin']);
    s = T.previousTurn(T.previousTurn(s));
    assert.equal(`${s.round}:${s.combatants[s.turn].name}`, '1:Ork');
  });

  test('legendary actions come back at the start of the creature’s own turn', () => {
    let s = T.nextTurn(T.nextTurn(fight()));            // Goblin acts
    assert.equal(s.combatants[2].reminders[0].used, 2);
    s = T.nextTurn(s);                                  // Drache acts
    assert.equal(s.combatants[s.turn].name, 'Drache');
    assert.equal(s.combatants[s.turn].reminders[0].used, 0);
  });

  test('the acting combatant keeps the turn when initiative changes; removal keeps it too', () => {
    let s = T.nextTurn(T.nextTurn(fight()));            // Goblin
    s = T.updateCombatant(s, s.combatants.find((c) => c.name === 'Ork').id, { initiative: 20 });
    assert.equal(s.combatants[s.turn].name, 'Goblin');
    s = T.removeCombatant(s, s.combatants.find((c) => c.name === 'Lyra').id);
    assert.equal(s.combatants[s.turn].name, 'Goblin');
  });

  test('damage takes temporary hit points first; healing stops at the maximum', () => {
    const c = T.makeCombatant({ name: 'X', hp: 10, maxHp: 20, tempHp: 5 });
    assert.deepEqual([T.applyHp(c, -7).hp, T.applyHp(c, -7).tempHp], [8, 0]);
    assert.equal(T.applyHp(c, -40).hp, 0);
    assert.equal(T.applyHp(c, 50).hp, 20);
  });

  test('reminders from a statblock: legendary actions, uses per day, recharge', () => {
    const r = T.remindersFrom({
      legendaryCount: 2,
      legendaryActions: [{ name: 'Flügelschlag', desc: '...' }, { name: 'Entdecken', desc: '...' }],
      actions: [{ name: 'Feueratem (Aufladung 5–6)', desc: 'Kegel 18m.' }, { name: 'Biss', desc: 'Nahkampf.' }],
      traits: [{ name: 'Legendäre Resistenz (3/Tag)', desc: 'Misslingt ein Rettungswurf ...' }],
    });
    assert.deepEqual(r.map(({ label, kind, max, recharge }) => ({ label, kind, max, recharge })), [
      { label: 'Flügelschlag, Entdecken', kind: 'legendary', max: 2, recharge: undefined },
      { label: 'Legendäre Resistenz (3/Tag)', kind: 'uses', max: 3, recharge: undefined },
      { label: 'Feueratem', kind: 'recharge', max: 1, recharge: 5 },
    ]);
  });

  test('combatants from stored records', () => {
    const ch = T.combatantFromRecord({ type: 'character', data: { name: 'Lyra', maxHp: 30, currentHp: 12, ac: 15, dex: 16 } }, 'character');
    assert.deepEqual([ch.name, ch.hp, ch.maxHp, ch.ac, ch.dexMod], ['Lyra', 12, 30, 15, 3]);
    const cr = T.combatantFromRecord({ name: 'Goblin', hp: 7, ac: 15, dex: 14 }, 'creature');
    assert.deepEqual([cr.name, cr.hp, cr.maxHp, cr.dexMod, cr.reminders.length], ['Goblin', 7, 7, 2, 0]);
  });
});

describe('page helpers', () => {
  test('stored design values: missing ones fall back, out-of-range ones are clamped', () => {
    const cases = [
      [{}, { theme: 'dark', scale: 1 }], [{ theme: null, scale: null }, { theme: 'dark', scale: 1 }],
      [{ theme: 'light', scale: '1.25' }, { theme: 'light', scale: 1.25 }], [{ theme: 'neon', scale: 3 }, { theme: 'dark', scale: 1.5 }],
      [{ theme: 'contrast', scale: 0.5 }, { theme: 'contrast', scale: 0.8 }], [{ scale: 0 }, { theme: 'dark', scale: 1 }],
    ];
    for (const [input, want] of cases) assert.deepEqual(normalizeDesign(input), want, JSON.stringify(input));
  });

  test('the page predicts the file name the library will use', () => {
    const cases = [['Zwölf  Äpfel\t', 'Zwölf Äpfel'], ['A/B: C?', 'AB C'], ['Alte\tKarte', 'AlteKarte'], ['???', ''],
      ['  Mira\u00a0Kessler ', 'Mira Kessler'], ['..Punkt.', '..Punkt.']];
    for (const [input, want] of cases) assert.equal(sanitizeFilename(input), want, JSON.stringify(input));
  });

  test('attachments become extra documents and come back as typed', () => {
    const typed = [{ name: 'Brief v1.2', content: '# Brief' }, { name: 'Karte.txt', content: 'x' }, { name: 'leer', content: '  ' }, { name: '', content: 'y' }];
    const files = attachmentsToExtraFiles(typed);
    assert.deepEqual(files, [{ name: 'Brief v1.2.md', content: '# Brief' }, { name: 'Karte.txt', content: 'x' }]);
    assert.deepEqual(extraFilesToAttachments({ extraFiles: files }).attachments.map((a) => a.name), ['Brief v1.2', 'Karte.txt']);
  });
});
