// Texts of the table tools: viewer tabs that follow the library, the tracker's play
// state and party, session logs in the lists, failure messages of the back end's
// outside requests. Registered by js/lib/table_texts.js.

export const de = {
  'vt.changed.title': 'Eintrag geändert',
  'vt.changed.message': '„{name}“ wurde anderswo geändert, während du ihn hier bearbeitest. Die neue Fassung laden und deine Änderungen verwerfen?',
  'vt.changed.reload': 'Neue Fassung laden',
  'vt.changed.keep': 'Weiter bearbeiten',
  'vt.discard.title': 'Ungespeicherte Änderungen',
  'vt.discard.message': 'Die Änderungen an „{name}“ sind nicht gespeichert. Verwerfen?',
  'vt.discard.yes': 'Verwerfen',
  'vt.discard.no': 'Weiter bearbeiten',
  'vt.removed': 'Dieser Eintrag wurde aus der Bibliothek entfernt. Angezeigt wird die letzte Fassung.',
  'vt.stale': 'Dieser Eintrag wurde anderswo geändert. Beim Speichern überschreibst du diese Änderung.',
  'vt.done': 'Fertig',
  'vt.done.tip': 'Die Bearbeitung beenden und den Eintrag anzeigen',
  'vt.edit_unavailable': 'Dieser Eintrag kann hier nicht bearbeitet werden: {error}',
  'vt.no_window': 'Das Programm hat kein Viewer-Fenster gemeldet.',
  'vt.open_link': 'Viewer in neuem Tab öffnen',

  'dm.party': 'Ganze Gruppe',
  'dm.party.tip': 'Alle Charaktere der Bibliothek (oder eine Auswahl) auf einmal hinzufügen',
  'dm.party.title': 'Gruppe hinzufügen',
  'dm.party.lead': 'Angehakte Charaktere kommen in den Kampf; wer schon dabei ist, bleibt einmal darin.',
  'dm.party.add': 'Hinzufügen',
  'dm.party.already': '„{name}“ ist schon im Kampf.',
  'dm.temp': 'Temp.',
  'dm.temp.tip': 'Temporäre Trefferpunkte',
  'dm.temp.of': 'Temporäre Trefferpunkte von {name}',
  'dm.down': 'kampfunfähig, wird übersprungen',
  'dm.dying': 'Todesrettungswürfe',
  'dm.writeback.failed': 'Der Spielstand von „{name}“ konnte nicht in der Bibliothek gespeichert werden.',
  'dm.session.tracker': 'Initiative',
  'dm.session.default': 'Sitzung',

  'lib.cat.others': 'Sitzungsprotokolle',
};

export const en = {
  'vt.changed.title': 'Entry changed',
  'vt.changed.message': '“{name}” was changed elsewhere while you are editing it here. Load the new version and discard your changes?',
  'vt.changed.reload': 'Load the new version',
  'vt.changed.keep': 'Keep editing',
  'vt.discard.title': 'Unsaved changes',
  'vt.discard.message': 'Your changes to “{name}” are not saved. Discard them?',
  'vt.discard.yes': 'Discard',
  'vt.discard.no': 'Keep editing',
  'vt.removed': 'This entry was removed from the library. Its last version is shown.',
  'vt.stale': 'This entry was changed elsewhere. Saving overwrites that change.',
  'vt.done': 'Done',
  'vt.done.tip': 'Stop editing and show the entry',
  'vt.edit_unavailable': 'This entry cannot be edited here: {error}',
  'vt.no_window': 'The program did not report a viewer window.',
  'vt.open_link': 'Open the viewer in a new tab',

  'dm.party': 'Whole party',
  'dm.party.tip': 'Add every character of the library (or a choice of them) at once',
  'dm.party.title': 'Add the party',
  'dm.party.lead': 'Ticked characters join the fight; anyone already in it stays in it once.',
  'dm.party.add': 'Add',
  'dm.party.already': '“{name}” is already in the fight.',
  'dm.temp': 'Temp',
  'dm.temp.tip': 'Temporary hit points',
  'dm.temp.of': 'Temporary hit points of {name}',
  'dm.down': 'down, skipped',
  'dm.dying': 'death saves',
  'dm.writeback.failed': 'The play state of “{name}” could not be stored in the library.',
  'dm.session.tracker': 'Initiative',
  'dm.session.default': 'Session',

  'lib.cat.others': 'Session logs',
};

export default { de, en };
