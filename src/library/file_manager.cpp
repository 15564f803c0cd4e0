#include "library/file_manager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "common/base64.h"
#include "common/json_values.h"
#include "common/log.h"
#include "common/text.h"
#include "library/entity_types.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnnamed = "Unbenannt";

// Creation order of the library folders.

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ends_with_ci_ascii(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         starts_with_ci_ascii(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// A text member that must be text when present; `fallback` when absent.
std::string text_member(const json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not text");
  return it->get<std::string>();
}

void write_text(const fs::path& path, const std::string& text) { write_file_atomic(path, text); }

void write_entity_json(const fs::path& path, const json& value) {
  write_json_file(path, value, 4, JsonEscape::kKeepUnicode);
}

}  // namespace

std::string folder_for_type(const json& type) {
  if (!type.is_string()) return std::string(kOtherFolder);
  return std::string(folder_of_type(type.get_ref<const std::string&>()));
}

using json_values::is_truthy;
using json_values::to_whole_number;

void merge_character(json& data, const json& stored) {
  if (!stored.is_object()) throw std::runtime_error("stored record is not an object");
  auto sd = stored.find("data");
  if (sd != stored.end() && !sd->is_object())
    throw std::runtime_error("stored 'data' is not an object");
  const json& fields = sd != stored.end() ? *sd : stored;

  json new_play = json::object();
  if (auto it = data.find("playData"); it != data.end() && !it->is_null()) new_play = *it;

  // Rule 1: the stored playData overlaid by the sent one.
  if (auto sp = fields.find("playData"); sp != fields.end() && is_truthy(*sp)) {
    if (!sp->is_object()) throw std::runtime_error("stored playData is not an object");
    if (!new_play.is_object()) throw std::runtime_error("playData is not an object");
    json merged = *sp;
    for (auto& [k, v] : new_play.items()) merged[k] = v;
    data["playData"] = std::move(merged);
  }

  // Rule 2: a re-save at full hit points keeps the stored current hit points.
  if (new_play.is_object() && new_play.contains("currentHp")) return;
  auto shp = fields.find("currentHp");
  if (shp == fields.end() || shp->is_null()) return;
  auto member_or_zero = [&](const char* key) {
    auto it = data.find(key);
    return it == data.end() ? std::optional<long long>(0) : to_whole_number(*it);
  };
  std::optional<long long> s = to_whole_number(*shp);
  std::optional<long long> c = member_or_zero("currentHp");
  std::optional<long long> m = member_or_zero("maxHp");
  if (!s || !c || !m) return;
  if (*s != *m && *c == *m) data["currentHp"] = *s;
}

std::string strip_extension(const std::string& name) {
  size_t seg = name.find_last_of("/\\");
  seg = seg == std::string::npos ? 0 : seg + 1;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < seg) return name;
  for (size_t i = seg; i < dot; ++i)
    if (name[i] != '.') return name.substr(0, dot);
  return name;
}

std::vector<std::string> listing_folders() {
  std::vector<std::string> out;
  for (const EntityType& kind : kEntityTypes) out.emplace_back(kind.folder);
  return out;
}

FileManager::FileManager(fs::path library_root)
    : root_(std::move(library_root)), all_files_cache_(root_, listing_folders()), changes_(root_) {
  // Any announced change drops the whole cached listing, so the next listing also
  // shows files that came in behind the program's back (copied in by hand, synced).
  // Once the library is watched (follow_changes_per_path), those are announced too,
  // and only the cards of the announced paths are made again.
  changes_.subscribe([this](const std::vector<LibraryChange>& changes) {
    if (!per_path_.load(std::memory_order_acquire)) {
      all_files_cache_.drop();
      return;
    }
    std::vector<fs::path> paths;
    paths.reserve(changes.size());
    for (const LibraryChange& c : changes) paths.push_back(c.path);
    all_files_cache_.changed(paths);
  });
  ensure_directories();
}

void FileManager::ensure_directories() {
  for (const EntityType& kind : kEntityTypes) {
    const std::string folder(kind.folder);
    std::error_code ec;
    fs::create_directories(root_ / folder, ec);
    // The program still starts; each later save reports its own failure.
    if (ec)
      log_line("[FILE] Ordner konnte nicht angelegt werden " + (root_ / folder).string() + ": " +
               ec.message());
  }
}

json FileManager::load_json(const std::string& path) const {
  if (path.empty()) return nullptr;
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  try {
    return parse_json(read_utf8_text_file(path));
  } catch (const std::exception& e) {
    log_line("[FILE] JSON Ladefehler " + path + ": " + e.what());
    return nullptr;
  }
}

json FileManager::save_entity(const json& entity) {
  try {
    if (!entity.is_object()) throw std::runtime_error("entity is not an object");
    json type = entity.contains("type") ? entity["type"] : json("others");
    std::string folder = folder_for_type(type);
    if (entity.contains("data") && !entity["data"].is_object())
      throw std::runtime_error("'data' is not an object");
    const json no_data = json::object();
    const json& data = entity.contains("data") ? entity["data"] : no_data;
    std::string name = text_member(data, "name", kUnnamed);

    fs::path dir = root_ / folder;
    fs::create_directories(dir);
    std::string base = sanitize_filename(name);
    if (base.empty()) base = kUnnamed;
    fs::path md_path = dir / (base + ".md");
    fs::path json_path = dir / (base + ".json");
    bool character = type.is_string() && type.get_ref<const std::string&>() == "character";
    std::optional<fs::path> dm_path;
    auto dm = entity.find("dmMarkdown");
    if (character && dm != entity.end() && dm->is_string() &&
        !dm->get_ref<const std::string&>().empty())
      dm_path = dir / (base + "_DM.md");

    json record = entity;
    if (character && record.contains("data")) {
      std::error_code ec;
      if (fs::exists(json_path, ec)) {
        try {
          merge_character(record["data"], parse_json(read_utf8_text_file(json_path)));
        } catch (const std::exception& e) {
          log_line(std::string("[SAVE] playData merge skipped: ") + e.what());
          record["data"] = entity["data"];  // a half-applied merge must not be stored
        }
      }
    }

    // Announced when this call ends, also after a failure part-way: what was
    // written is on disk and must not be answered from old content.
    LibraryChanges::Batch batch(changes_);
    write_text(md_path, text_member(entity, "markdown", ""));
    batch.written(md_path);
    if (dm_path) {
      write_text(*dm_path, dm->get<std::string>());
      batch.written(*dm_path);
    }
    write_entity_json(json_path, record);
    batch.written(json_path);

    json saved = json::array();
    if (auto ex = entity.find("extraFiles"); ex != entity.end()) {
      if (!ex->is_array()) throw std::runtime_error("'extraFiles' is not a list");
      for (const json& element : *ex) {
        if (!element.is_object())
          throw std::runtime_error("an element of 'extraFiles' is not an object");
        save_extra_file(element, saved, batch);
      }
    }

    json result = json::object();
    result["name"] = data.contains("name") ? data["name"] : json(kUnnamed);
    result["type"] = type;
    result["path"] = md_path.string();
    result["extraFilesSaved"] = std::move(saved);
    result["success"] = true;
    return result;
  } catch (const std::exception& e) {
    log_line(std::string("Save Error: ") + e.what());
    return nullptr;
  }
}

void FileManager::save_extra_file(const json& element, json& saved, LibraryChanges::Batch& batch) {
  auto present = [&](const char* key) {
    auto it = element.find(key);
    return it != element.end() && is_truthy(*it);
  };
  if (!present("name") || !present("content")) return;
  try {
    std::string name = text_member(element, "name", "");
    std::string content = text_member(element, "content", "");
    fs::path dir = root_ / "documents";
    fs::create_directories(dir);
    std::string base = sanitize_filename(strip_extension(name));
    fs::path md_path = dir / (base + ".md");
    std::string meta_name = base;
    std::replace(meta_name.begin(), meta_name.end(), '_', ' ');
    json meta = json::object();
    meta["type"] = "document";
    meta["data"] = json::object();
    meta["data"]["name"] = meta_name;
    meta["data"]["type"] = "Dokument";
    write_text(md_path, content);
    batch.written(md_path);
    write_json_file(dir / (base + ".json"), meta, 4, JsonEscape::kEscapeNonAscii);
    batch.written(dir / (base + ".json"));
    saved.push_back(json{{"name", base}, {"path", md_path.string()}});
  } catch (const std::exception& e) {
    log_line(std::string("[FILE] Extra-Datei Fehler: ") + e.what());
  }
}

bool FileManager::is_below_root(const fs::path& p) const {
  fs::path root = fs::weakly_canonical(fs::absolute(root_));
  fs::path target = fs::weakly_canonical(fs::absolute(p));
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (t == target.end() || *r != *t) return false;
  }
  return t != target.end();
}

bool FileManager::save_updated_entity(const std::string& path, const json& entity_data) {
  try {
    if (!entity_data.is_object()) throw std::runtime_error("entity_data is not an object");
    if (ends_with(path, "_DM.md")) {
      // A DM document has no JSON companion of its own: only its Markdown changes.
      if (!is_below_root(path)) throw std::runtime_error("not a file of the library");
      if (entity_data.contains("markdown")) {
        write_text(path, text_member(entity_data, "markdown", ""));
        changes_.written(path);
      }
      return true;
    }
    std::string json_path = ends_with(path, ".md") ? json_companion(path) : path;
    if (!ends_with(json_path, ".json"))
      throw std::runtime_error("only .json and .md files of the library can be updated");
    std::string md_path = json_path.substr(0, json_path.size() - 5) + ".md";
    if (!is_below_root(json_path)) throw std::runtime_error("not a file of the library");
    LibraryChanges::Batch batch(changes_);
    write_entity_json(json_path, entity_data);
    batch.written(json_path);
    if (entity_data.contains("markdown")) {
      write_text(md_path, text_member(entity_data, "markdown", ""));
      batch.written(md_path);
    }
    return true;
  } catch (const std::exception& e) {
    log_line("Fehler beim Speichern von Update " + path + ": " + e.what());
    return false;
  }
}

json FileManager::read_json_data(const std::string& path) const {
  std::string json_path = ends_with(path, ".md") ? json_companion(path) : path;
  json data = load_json(json_path);
  json out = json::object();
  if (!data.is_null()) {
    out["success"] = true;
    out["data"] = std::move(data);
    out["path"] = json_path;
  } else {
    out["success"] = false;
    out["error"] = "Datei konnte nicht gelesen werden: " + json_path;
  }
  return out;
}

json FileManager::load_entity(const ShowDialog& show) const {
  std::optional<std::string> path = ask_one_path(show, library_dialogs::load_entity());
  if (!path) return nullptr;
  return load_json(*path);
}

bool FileManager::save_base64_image(const std::string& data, const std::string& path) {
  try {
    write_file_atomic(path, base64_decode_lenient(data_url_payload(data)));
    changes_.written(path);  // announced only when it lies in the library
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("Img Save Error: ") + e.what());
    return false;
  }
}

json FileManager::get_category_details(const std::string& category) const {
  if (!is_plain_folder_name(category)) return json::array();
  return category_listing(root_ / category, category);
}

std::shared_ptr<const std::string> FileManager::get_all_files_optimized() {
  return all_files_cache_.text();
}

json FileManager::list_library_files(const std::string& folder_name) const {
  json out = json::array();
  if (!is_plain_folder_name(folder_name)) return out;
  fs::path dir = root_ / folder_name;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string fname = it->path().filename().string();
    if (!ends_with(fname, ".md") || ends_with(fname, "_DM.md")) continue;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) continue;
    out.push_back((dir / fname).string());
  }
  return out;
}

json FileManager::read_markdown(const std::string& filepath) const {
  std::error_code ec;
  if (filepath.empty() || !fs::exists(filepath, ec)) return nullptr;
  try {
    return read_utf8_text_file(filepath);
  } catch (const std::exception& e) {
    log_line(std::string("[API] read_markdown error: ") + e.what());
    return nullptr;
  }
}

json FileManager::read_files_from_paths(const json& paths) const {
  json out = json::array();
  if (!paths.is_array()) return out;
  for (const json& p : paths) {
    if (!p.is_string()) continue;
    const std::string& path = p.get_ref<const std::string&>();
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) continue;
    try {
      std::string content = read_utf8_text_file(path);
      std::string name = fs::path(path).filename().string();
      if (ends_with_ci_ascii(name, ".md")) name.resize(name.size() - 3);
      json rec = json::object();
      rec["name"] = std::move(name);
      rec["content"] = std::move(content);
      rec["path"] = path;
      out.push_back(std::move(rec));
    } catch (const std::exception& e) {
      log_line("Fehler beim Lesen von " + path + ": " + e.what());
    }
  }
  return out;
}

json FileManager::load_markdown_files(const ShowDialog& show, const WindowId& owner) const {
  std::optional<std::vector<std::string>> answer =
      show(library_dialogs::load_markdown_files(owner));
  if (!answer || answer->empty()) return nullptr;
  json paths = json::array();
  for (const std::string& p : *answer) paths.push_back(p);
  return read_files_from_paths(paths);
}

json FileManager::get_characters_for_chat() const {
  json out = json::array();
  for (const json& preview : get_category_details("characters")) {
    json stored = load_json(json_companion(preview["path"].get<std::string>()));
    if (!is_truthy(stored) || !stored.is_object()) continue;
    auto d = stored.find("data");
    if (d != stored.end() && !d->is_object()) continue;
    const json& c = d != stored.end() ? *d : stored;
    auto member = [&](const char* key, const json& fallback) {
      auto it = c.find(key);
      return it != c.end() ? *it : fallback;
    };
    auto score = [&](const char* key) {
      json v = member(key, 10);
      return to_whole_number(is_truthy(v) ? v : json(10));
    };
    std::optional<long long> str = score("str"), cha = score("cha");
    if (!str || !cha) str = cha = 10;
    json rec = json::object();
    rec["name"] = member("name", preview["name"]);
    rec["class"] = member("class", "");
    rec["race"] = member("race", "");
    rec["level"] = member("level", "");
    rec["str"] = *str;
    rec["cha"] = *cha;
    rec["background"] = member("background", "");
    rec["appearance"] = member("appearance", "");
    rec["personalityTraits"] = member("personalityTraits", "");
    rec["imageUrl"] = member("imageUrl", preview["imageUrl"]);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace karvelt
