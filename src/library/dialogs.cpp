#include "library/dialogs.h"

namespace karvelt {
namespace library_dialogs {
namespace {

constexpr const char* kMainWindow = "main";
const std::pair<std::string, std::string> kAllFiles{"Alle Dateien", "*.*"};

DialogSpec make(DialogSpec::Kind kind, std::string title, WindowId owner) {
  DialogSpec d;
  d.kind = kind;
  d.title = std::move(title);
  d.owner = std::move(owner);
  return d;
}

}  // namespace

DialogSpec save_viewer_session() {
  DialogSpec d = make(DialogSpec::Kind::kSave, "Session speichern", "");
  d.proposed_name = "karvelt_session.json";
  d.default_extension = "json";
  d.filters = {{"Karvelt Session", "*.json"}, kAllFiles};
  return d;
}

DialogSpec load_viewer_session() {
  DialogSpec d = make(DialogSpec::Kind::kOpen, "Session laden", "");
  d.filters = {{"Karvelt Session", "*.json"}, kAllFiles};
  return d;
}

DialogSpec save_screenshot(const std::string& proposed_name) {
  DialogSpec d = make(DialogSpec::Kind::kSave, "Screenshot speichern", "");
  d.proposed_name = proposed_name;
  d.default_extension = "png";
  d.filters = {{"PNG Bild", "*.png"}, kAllFiles};
  return d;
}

DialogSpec save_session_log(const std::string& proposed_name) {
  DialogSpec d = make(DialogSpec::Kind::kSave, "Session Log speichern", "");
  d.proposed_name = proposed_name;
  d.default_extension = "txt";
  d.filters = {{"Text", "*.txt"}, kAllFiles};
  return d;
}

// The main window's own dialogs; the ZIP export names what is being saved, so the
// dialog does not stand there with the host's empty default title.
DialogSpec export_library_zip(const std::string& proposed_name) {
  DialogSpec d = make(DialogSpec::Kind::kSave, "Bibliothek als ZIP speichern", kMainWindow);
  d.proposed_name = proposed_name;
  d.filters = {{"ZIP", "*.zip"}};
  return d;
}

DialogSpec save_token(const std::string& proposed_name) {
  DialogSpec d = make(DialogSpec::Kind::kSave, "", kMainWindow);
  d.proposed_name = proposed_name;
  d.filters = {{"PNG", "*.png"}};
  return d;
}

DialogSpec load_entity() {
  DialogSpec d = make(DialogSpec::Kind::kOpen, "", kMainWindow);
  d.filters = {{"JSON", "*.json"}};
  return d;
}

DialogSpec load_markdown_files(const WindowId& owner) {
  DialogSpec d = make(DialogSpec::Kind::kOpenMultiple, "", owner);
  d.filters = {{"Markdown", "*.md"}};
  return d;
}

}  // namespace library_dialogs

std::optional<std::string> ask_one_path(const ShowDialog& show, const DialogSpec& spec) {
  std::optional<std::vector<std::string>> answer = show(spec);
  if (!answer || answer->empty() || answer->front().empty()) return std::nullopt;
  return answer->front();
}

}  // namespace karvelt
