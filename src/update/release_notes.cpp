#include "update/release_notes.h"

namespace karvelt {

const std::map<std::string, ReleaseNote>& release_notes() {
  static const std::map<std::string, ReleaseNote> notes = {
      {"1.0.56",
       {{"Neues Quit-Fenster: Karvelt fragt vor dem Beenden nach, damit nichts Ungespeichertes "
         "verloren geht.",
         "Einstellungen und Zugangsdaten werden jetzt atomar geschrieben – auch bei gleichzeitigen "
         "Änderungen geht kein Wert verloren.",
         "Der Viewer öffnet Dokumente im Kompendium-Fenster; Pfade mit Apostroph funktionieren "
         "wieder.",
         "Feedback-Formular mit klaren Meldungen für leere Nachrichten, Erfolg und Fehler.",
         "Saisonale Designs (Halloween, Weihnachten) werden automatisch aktiviert.",
         "Abgestürzte Seiten werden automatisch neu geladen, statt das Fenster zu blockieren."},
        {"New quit dialog: Karvelt asks before closing so nothing unsaved is lost.",
         "Settings and credentials are now written atomically – no value is lost when two changes "
         "overlap.",
         "The viewer opens documents in the compendium window; paths with an apostrophe work "
         "again.",
         "Feedback form with clear messages for empty messages, success and failure.",
         "Seasonal looks (Halloween, Christmas) switch on automatically.",
         "A crashed page now reloads itself instead of blocking the window."}}},
      {"1.0.55",
       {{"Encounter-Rechner: Schwierigkeit nach den Regeln von 2014 und 2024.",
         "Initiative-Tracker merkt sich den Kampf beim Schließen des Viewers.",
         "Würfel-Widget versteht Vorteil, Nachteil und 4d6kh3."},
        {"Encounter calculator: difficulty by the 2014 and the 2024 rules.",
         "The initiative tracker remembers the fight when the viewer is closed.",
         "The dice widget understands advantage, disadvantage and 4d6kh3."}}},
      {"1.0.54",
       {{"KI-DM beantwortet Fragen mit Wissen aus deiner eigenen Bibliothek.",
         "Bei Groq-Ratenlimit springt automatisch das lokale Ollama-Modell ein."},
        {"The AI DM answers with knowledge from your own library.",
         "When Groq's rate limit hits, the local Ollama model steps in automatically."}}},
      {"1.0.53",
       {{"Token-Schmiede: runde Tokens mit Rahmen aus jedem Bild.",
         "ZIP-Export der ganzen Bibliothek unter Einstellungen → Archiv."},
        {"Token forge: round tokens with a border from any image.",
         "ZIP export of the whole library under Settings → Archive."}}},
      {"1.0.52",
       {{"NPC-Chat im Viewer: NPCs antworten in ihrer Rolle und kennen den sprechenden Charakter.",
         "Statblocks lassen sich mit dem lokalen Modell erzeugen."},
        {"NPC chat in the viewer: NPCs answer in character and know who is speaking.",
         "Statblocks can be generated with the local model."}}},
      {"1.0.50",
       {{"Bibliothek mit Vorschaubildern und Kategorien-Tabs.",
         "Sitzungen im Viewer speichern und laden."},
        {"Library with preview images and category tabs.", "Save and load viewer sessions."}}},
  };
  return notes;
}

}  // namespace karvelt
