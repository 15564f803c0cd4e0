// The kinds of library entry the pages know, once for every page: the creator module
// of each type (js/creators/<type>.js), the library folder its entries are saved in,
// its icon (assets/img/icons/<icon>.svg) and its name and description in the frame's
// texts. Order is the sidebar's and the front page's.
//
// The folders must stay those the back end saves each type to (its own table of the
// same facts lives with the library on the C++ side); a log has no folder of its own
// and lands in "others".

export const ENTITY_TYPES = Object.freeze([
  { type: 'creature', folder: 'creatures', icon: 'creature', textKey: 'module.creature' },
  { type: 'character', folder: 'characters', icon: 'character', textKey: 'module.character' },
  { type: 'npc', folder: 'npcs', icon: 'npc', textKey: 'module.npc' },
  { type: 'story', folder: 'stories', icon: 'story', textKey: 'module.story' },
  { type: 'item', folder: 'items', icon: 'item', textKey: 'module.item' },
  { type: 'spell', folder: 'spells', icon: 'spell', textKey: 'module.spell' },
  { type: 'log', folder: 'others', icon: 'log', textKey: 'module.log' },
].map((row) => Object.freeze({ ...row, descKey: `${row.textKey}.desc` })));

// The type names, in the table's order.
export const TYPE_NAMES = Object.freeze(ENTITY_TYPES.map((row) => row.type));

// The folders of the library's all-files listing, in the order of its members
// (documents have no creator of their own; logs are not listed there).
export const LISTING_FOLDERS = Object.freeze(['creatures', 'items', 'npcs', 'characters', 'stories', 'documents',
  'spells']);

export function isEntityType(type) {
  return typeof type === 'string' && TYPE_NAMES.includes(type);
}

// The row of a type, or null.
export function entityType(type) {
  return ENTITY_TYPES.find((row) => row.type === type) || null;
}

// The library folder a type's entries are saved in, or null for an unknown type.
export function folderOfType(type) {
  return entityType(type)?.folder ?? null;
}

// The type whose entries a library folder holds, or null (documents, unknown folders).
export function typeOfFolder(folder) {
  return ENTITY_TYPES.find((row) => row.folder === folder)?.type ?? null;
}
