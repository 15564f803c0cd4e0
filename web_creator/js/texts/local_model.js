// Texts of Settings → KI → the in-process local model. One table per language.

export const de = {
  'local_model.title': 'Lokales Modell (im Programm)',
  'local_model.lead': 'Ohne Groq-Key beantwortet ein lokales Modell (Mistral 7B, etwa 4 GB) die NPC-Gespräche direkt im Programm, ganz ohne Internet.',
  'local_model.state.loaded': 'Vorhanden und geladen',
  'local_model.state.present': 'Vorhanden, noch nicht geladen',
  'local_model.state.missing': 'Nicht heruntergeladen',
  'local_model.state.downloading': 'Download läuft …',
  'local_model.state.unknown': 'Zustand unbekannt',
  'local_model.download': 'Lokales Modell herunterladen',
  'local_model.opened': 'Das Download-Fenster ist geöffnet.',
  'local_model.busy': 'Ein Download läuft bereits.',
  'local_model.error': 'Der Download konnte nicht gestartet werden: {error}',
};

export const en = {
  'local_model.title': 'Local model (built in)',
  'local_model.lead': 'Without a Groq key, a local model (Mistral 7B, about 4 GB) answers the NPC conversations right inside the program, without any internet.',
  'local_model.state.loaded': 'Present and loaded',
  'local_model.state.present': 'Present, not loaded yet',
  'local_model.state.missing': 'Not downloaded',
  'local_model.state.downloading': 'Download running …',
  'local_model.state.unknown': 'State unknown',
  'local_model.download': 'Download local model',
  'local_model.opened': 'The download window is open.',
  'local_model.busy': 'A download is already running.',
  'local_model.error': 'The download could not be started: {error}',
};

export default { de, en };
