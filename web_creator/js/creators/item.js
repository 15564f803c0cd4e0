// Item: weapons, armour and magic items with rarity, attunement, properties and damage.
//
// data members (in this order): name, itemType, baseItem, rarity, magicBonus,
// attunement, attunementBy, damage, damageType, versatileDamage, properties, range,
// ac, armorCategory, strengthReq, stealthDisadvantage, weight, cost, charges, recharge,
// description, history, imageUrl. properties is a list of property keys.
import { mdField, mdInline, mdProse, mdImage, mdJoin, mdSection } from './markdown.js';
import { creatorModule } from './page.js';

const ITEM_TYPES = ['weapon', 'armor', 'shield', 'wondrous', 'potion', 'ring', 'rod', 'staff', 'wand', 'scroll', 'ammunition', 'gear', 'tool', 'treasure'];
const RARITIES = ['common', 'uncommon', 'rare', 'veryRare', 'legendary', 'artifact'];
const PROPERTIES = ['finesse', 'light', 'heavy', 'versatile', 'twoHanded', 'thrown', 'reach', 'loading', 'ammunition', 'special', 'silvered', 'magical'];
const DAMAGE_TYPES = { de: ['Hieb', 'Stich', 'Wucht', 'Feuer', 'Kälte', 'Blitz', 'Donner', 'Gift', 'Säure', 'Nekrotisch', 'Gleißend', 'Energie', 'Psychisch'],
  en: ['Slashing', 'Piercing', 'Bludgeoning', 'Fire', 'Cold', 'Lightning', 'Thunder', 'Poison', 'Acid', 'Necrotic', 'Radiant', 'Force', 'Psychic'] };
const ARMOR = ['', 'light', 'medium', 'heavy', 'shield'];

const lang = (t) => (t('kc.lang') === 'en' ? 'en' : 'de');

function schema(t) {
  return [
    { title: 'kc.it.basics', fields: [
      { key: 'name', label: 'kc.name', span: 2, placeholder: 'kc.it.name.ph' },
      { key: 'itemType', kind: 'select', label: 'kc.it.type', options: ITEM_TYPES.map((k) => ({ value: k, label: `kc.it.type.${k}` })) },
      { key: 'baseItem', label: 'kc.it.baseItem', placeholder: 'kc.it.baseItem.ph' },
      { key: 'rarity', kind: 'select', label: 'kc.it.rarity', options: RARITIES.map((k) => ({ value: k, label: `kc.it.rarity.${k}` })) },
      { key: 'magicBonus', kind: 'select', label: 'kc.it.magicBonus', options: [{ value: '', label: 'kc.none' }, '+1', '+2', '+3'], default: '' },
      { key: 'attunement', kind: 'checkbox', label: 'kc.it.attunement' },
      { key: 'attunementBy', label: 'kc.it.attunementBy', placeholder: 'kc.it.attunementBy.ph' },
    ] },
    { title: 'kc.it.weapon', class: 'kc-it-weapon', fields: [
      { key: 'damage', label: 'kc.it.damage', placeholder: 'kc.it.damage.ph' },
      { key: 'damageType', kind: 'select', custom: true, label: 'kc.it.damageType', options: DAMAGE_TYPES[lang(t)] },
      { key: 'versatileDamage', label: 'kc.it.versatileDamage', placeholder: 'kc.it.versatileDamage.ph' },
      { key: 'range', label: 'kc.it.range', placeholder: 'kc.it.range.ph' },
      { key: 'properties', kind: 'chips', label: 'kc.it.properties', options: PROPERTIES.map((k) => ({ value: k, label: `kc.it.prop.${k}` })) },
    ] },
    { title: 'kc.it.armor', class: 'kc-it-armor', fields: [
      { key: 'ac', label: 'kc.it.ac', placeholder: 'kc.it.ac.ph' },
      { key: 'armorCategory', kind: 'select', label: 'kc.it.armorCategory', options: ARMOR.map((k) => ({ value: k, label: k ? `kc.it.armor.${k}` : 'kc.none' })), default: '' },
      { key: 'strengthReq', kind: 'number', label: 'kc.it.strengthReq', min: 0, max: 30 },
      { key: 'stealthDisadvantage', kind: 'checkbox', label: 'kc.it.stealthDisadvantage' },
    ] },
    { title: 'kc.it.general', fields: [
      { key: 'weight', label: 'kc.it.weight', placeholder: 'kc.it.weight.ph' },
      { key: 'cost', label: 'kc.it.cost', placeholder: 'kc.it.cost.ph' },
      { key: 'charges', kind: 'number', label: 'kc.it.charges', min: 0 },
      { key: 'recharge', label: 'kc.it.recharge', placeholder: 'kc.it.recharge.ph' },
    ] },
    { title: 'kc.it.text', cols: 1, fields: [
      { key: 'description', kind: 'textarea', label: 'kc.it.description', rows: 6 },
      { key: 'history', kind: 'textarea', label: 'kc.it.history', rows: 3 },
    ] },
    { title: 'kc.image', cols: 1, fields: [{ key: 'imageUrl', kind: 'image', label: 'kc.image.label' }] },
  ];
}

function subtitle(v, t) {
  const kind = [t(`kc.it.type.${v.itemType}`), v.baseItem ? `(${v.baseItem})` : ''].filter(Boolean).join(' ');
  const rarity = v.rarity ? t(`kc.it.rarity.${v.rarity}`) : '';
  const att = v.attunement ? (String(v.attunementBy || '').trim() ? t('kc.it.att.by', { who: v.attunementBy.trim() }) : t('kc.it.att')) : '';
  return [kind, rarity].filter(Boolean).join(', ') + (att ? ` ${att}` : '');
}

function markdown(v, t) {
  const dmg = String(v.damage ?? '').trim()
    ? [v.damage, v.damageType].map((s) => String(s ?? '').trim()).filter(Boolean).join(' ') +
      (String(v.versatileDamage ?? '').trim() ? ` (${t('kc.it.prop.versatile')} ${v.versatileDamage})` : '')
    : '';
  const props = (v.properties || []).map((p) => t(`kc.it.prop.${p}`)).join(', ');
  const ac = String(v.ac ?? '').trim();
  return mdJoin(
    `# ${mdInline(v.magicBonus ? `${v.name} ${v.magicBonus}` : v.name)}`,
    `*${mdInline(subtitle(v, t))}*`,
    mdImage(v.imageUrl, v.name),
    [mdField(t('kc.it.damage'), dmg), mdField(t('kc.it.properties'), props), mdField(t('kc.it.range'), v.range),
      mdField(t('kc.it.ac'), ac), v.armorCategory ? mdField(t('kc.it.armorCategory'), t(`kc.it.armor.${v.armorCategory}`)) : '',
      mdField(t('kc.it.strengthReq'), v.strengthReq), v.stealthDisadvantage ? mdField(t('kc.it.stealth'), t('kc.it.stealthDisadvantage.short')) : '',
      mdField(t('kc.it.magicBonus'), v.magicBonus),
      mdField(t('kc.it.charges'), v.charges), mdField(t('kc.it.recharge'), v.recharge),
      mdField(t('kc.it.weight'), v.weight), mdField(t('kc.it.cost'), v.cost)].filter(Boolean).join('  \n'),
    mdProse(v.description),
    mdSection(t('kc.it.history'), mdProse(v.history)),
  );
}

// The weapon and armour sections show where the item type needs them (and wherever
// they already hold something, so no value is ever out of sight).
const WEAPON_TYPES = ['weapon', 'ammunition', 'staff'];
const ARMOR_TYPES = ['armor', 'shield'];
const filled = (v, keys) => keys.some((k) => (Array.isArray(v[k]) ? v[k].length > 0 : v[k] !== '' && v[k] !== false && v[k] !== undefined && v[k] !== null));

export function sectionsShown(v) {
  return {
    weapon: WEAPON_TYPES.includes(v.itemType) || filled(v, ['damage', 'versatileDamage', 'range', 'properties']),
    armor: ARMOR_TYPES.includes(v.itemType) || filled(v, ['ac', 'armorCategory', 'strengthReq', 'stealthDisadvantage']),
  };
}

function onValues(v, page) {
  const shown = sectionsShown(v);
  const root = page.formEl || page.root;
  const weapon = root?.querySelector('.kc-it-weapon');
  const armor = root?.querySelector('.kc-it-armor');
  if (weapon) weapon.hidden = !shown.weapon;
  if (armor) armor.hidden = !shown.armor;
}

export const definition = { type: 'item', title: 'kc.it.title', subtitle: 'kc.it.subtitle', schema, markdown, onValues };
export const mount = creatorModule(definition).mount;
export { markdown };
