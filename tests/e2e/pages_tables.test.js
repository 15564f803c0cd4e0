// The tables the pages share, held against what they describe: every text table has
// the same keys and placeholders in German and English and no key of another table;
// registerTexts refuses a key another table brought; the entity types' folders are
// those the back end saves each type to, and the all-files listing answers the
// listing folders in their order.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import './lib/page_globals.js';
import { Karvelt, ROOT } from './lib/karvelt.js';
import { registerTexts, setLang, t } from '../../web_creator/js/i18n.js';
import { ENTITY_TYPES, LISTING_FOLDERS, folderOfType, typeOfFolder } from '../../web_creator/js/entity_types.js';

const TEXTS_DIR = path.join(ROOT, 'web_creator/js/texts');
const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

async function textTables() {
  const files = fs.readdirSync(TEXTS_DIR).filter((f) => f.endsWith('.js')).sort();
  assert.ok(files.length >= 4, `text tables in ${TEXTS_DIR}`);
  const tables = [];
  for (const file of files) tables.push({ file, module: await import(path.join(TEXTS_DIR, file)) });
  return tables;
}

describe('text tables', () => {
  test('German and English hold the same keys, as texts with the same placeholders', async () => {
    for (const { file, module } of await textTables()) {
      const { de, en } = module.default;
      assert.ok(de && en, `${file}: default export {de, en}`);
      assert.deepEqual(Object.keys(en).filter((k) => !(k in de)), [], `${file}: only in English`);
      assert.deepEqual(Object.keys(de).filter((k) => !(k in en)), [], `${file}: only in German`);
      for (const key of Object.keys(de)) {
        assert.equal(typeof de[key], 'string', `${file} de ${key}`);
        assert.equal(typeof en[key], 'string', `${file} en ${key}`);
        assert.deepEqual(placeholders(en[key]), placeholders(de[key]), `${file} ${key}: placeholders`);
      }
    }
  });

  test('all tables register side by side; a claimed key is refused, the same table is not', async () => {
    for (const { module } of await textTables()) registerTexts(module.default);
    // Modules of one area import the same table: registering it again changes nothing.
    for (const { module } of await textTables()) registerTexts(module.default);
    setLang('de');
    assert.equal(t('kc.none'), '—');
    assert.equal(t('kc.new'), 'Neu');

    // A second table claiming an existing key is refused as a whole, naming the key.
    assert.throws(() => registerTexts({ de: { 'probe.fresh': 'frisch', 'kc.new': 'Anders' }, en: {} }),
      /already registered.*de:kc\.new/);
    assert.equal(t('kc.new'), 'Neu', 'the first table keeps its text');
    assert.equal(t('probe.fresh'), 'probe.fresh', 'nothing of the refused table was added');
    assert.throws(() => registerTexts({ en: { 'common.close': 'Shut' } }), /en:common\.close/);
    setLang('en');
    assert.equal(t('common.close'), 'Close');
    setLang('de');

    // A key one table has in English only still counts as claimed in English.
    registerTexts({ de: {}, en: { 'probe.en_only': 'x' } });
    assert.throws(() => registerTexts({ en: { 'probe.en_only': 'y' } }), /probe\.en_only/);
  });

  test('placeholders left unfilled stay visible instead of reading "undefined"', () => {
    registerTexts({ de: { 'probe.vars': '{a} und {b}' }, en: { 'probe.vars': '{a} and {b}' } });
    assert.equal(t('probe.vars', { a: 1, b: undefined }), '1 und {b}');
    assert.equal(t('probe.vars', { a: 0, b: '' }), '0 und ');
  });
});

describe('entity types against the back end', () => {
  let k;
  before(async () => { k = await Karvelt.start(); });
  after(async () => { await k?.stop(); });

  test('each type is saved into its folder, and the folder leads back to the type', async () => {
    for (const { type, folder, icon } of ENTITY_TYPES) {
      const res = await k.call('save_entity', { type, data: { name: `Probe ${type}` }, markdown: `# ${type}` });
      assert.equal(res.success, true, type);
      assert.equal(path.basename(path.dirname(res.path)), folder, `${type} is saved in ${folder}`);
      assert.equal(folderOfType(type), folder);
      assert.equal(typeOfFolder(folder), type);
      assert.ok(fs.existsSync(path.join(ROOT, 'web_creator/assets/img/icons', `${icon}.svg`)), `icon ${icon}`);
    }
    assert.equal(folderOfType('monster'), null);
    assert.equal(typeOfFolder('documents'), null);
  });

  test('the all-files listing answers the listing folders in their order', async () => {
    const listing = await k.call('get_all_library_files_optimized');
    assert.deepEqual(Object.keys(listing), [...LISTING_FOLDERS]);
    for (const { type, folder } of ENTITY_TYPES) {
      if (!LISTING_FOLDERS.includes(folder)) continue;
      assert.ok(listing[folder].some((entry) => path.basename(entry.path) === `Probe ${type}.md`),
        `${type} listed under ${folder}`);
    }
  });
});
