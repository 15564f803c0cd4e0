// The six ability scores of D&D 5e, as the records name them, and their modifiers.

export const ABILITIES = Object.freeze(['str', 'dex', 'con', 'int', 'wis', 'cha']);

// The modifier of a score: (score - 10) / 2 rounded down; 0 for what is not a number.
export function abilityMod(score) {
  const n = Number(score);
  if (!Number.isFinite(n)) return 0;
  return Math.floor((n - 10) / 2);
}

// A modifier as written on a sheet: "+2", "+0", "-1".
export function signed(n) { return n >= 0 ? `+${n}` : `${n}`; }
