/*
 * Keeps viewer sessions as JSON files in the library's sessions folder, and reads or writes
 * session data and screenshots at paths picked in a dialog. The functions that touch files catch
 * exceptions, log them and answer with a plain failure value (false, null, an empty list or
 * success false), so callers test results instead of catching. A change is made on disk first and
 * then announced through LibraryChanges, so a failed write or removal is not announced. Load and
 * delete take a bare file name and check it before building a path.
 */
#include "library/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "library/listing.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSessionsFolder = "sessions";

// localtime_r fills a caller-owned struct, so calls on several threads don't share the static
// buffer that localtime uses.
std::tm local_tm(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

void write_session_json(const fs::path& path, const json& value) {
  write_json_file(path, value, 2, JsonEscape::kKeepUnicode);
}

json read_json_text(const fs::path& path) { return parse_json(read_utf8_text_file(path)); }

}  // namespace

std::string session_time_stamp(Clock::time_point t) {
  std::tm tm = local_tm(t);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string iso_local_time(Clock::time_point t) {
  std::tm tm = local_tm(t);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // The remainder takes the sign of the count, so a time before 1970 gives a negative one: -250000
  // becomes 750000.
  if (micros < 0) micros += 1000000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Padded to six digits, so 1500 microseconds give ".001500".
  if (micros != 0) out += fmt::format(".{:06}", micros);
  return out;
}

// Text is counted in code points, not bytes. The exception ends in the caller's catch: a save
// fails, a listed file is skipped.
size_t count_elements(const json& v) {
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return count_code_points(v.get_ref<const std::string&>());
  throw std::runtime_error(std::string("object of type '") + v.type_name() + "' has no len()");
}

// Load and delete join the name to the sessions folder, so "../x.json" is refused for its slash
// and "C:x" for its colon. The extension is not checked.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

json save_session_to_library(LibraryChanges& library, const json& session_data,
                             const json& session_name, const std::string& notes,
                             Clock::time_point now) {
  try {
    // A name of another type, such as a number, also counts as unnamed.
    bool named = session_name.is_string() && !session_name.get_ref<const std::string&>().empty();
    std::string name = named ? session_name.get<std::string>() : "Session";
    // Counted before anything touches the disk, so data without a length fails with no folder or
    // file made.
    size_t count = count_elements(session_data);
    fs::path dir = library.root() / kSessionsFolder;
    fs::create_directories(dir);
    // Only the file name is sanitised; the document keeps the name as given. An unnamed save at
    // 14:07:09 on 5 March 2024 becomes "2024-03-05_14-07-09_Session.json".
    std::string filename =
        session_time_stamp(now) + "_" + (named ? sanitize_filename(name) : name) + ".json";
    json doc = json::object();
    doc["name"] = name;
    doc["created"] = iso_local_time(now);
    doc["count"] = count;
    doc["files"] = session_data;
    doc["notes"] = notes;
    write_session_json(dir / filename, doc);
    library.written(dir / filename);
    return json{{"success", true}, {"filename", filename}};
  } catch (const std::exception& e) {
    log_line(std::string("[SESSION] Library speichern fehlgeschlagen: ") + e.what());
    return json{{"success", false}};
  }
}

json list_saved_sessions(const fs::path& library_root) {
  json out = json::array();
  try {
    fs::path dir = library_root / kSessionsFolder;
    // A library without a sessions folder is a normal state: the list is empty and nothing is
    // logged.
    if (!fs::exists(dir)) return out;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    // Descending order puts the newest first, because the names start with a fixed-width time
    // stamp.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return to_u32(a) > to_u32(b); });
    for (const std::string& fname : names) {
      // The length test must come first: for a 4-character name, size() - 5 would wrap round and
      // compare() would throw, ending the whole listing.
      if (fname.size() < 5 || fname.compare(fname.size() - 5, 5, ".json") != 0) continue;
      try {
        json doc = read_json_text(dir / fname);
        // A file holding a bare list is not listed, though load_session_from_library can still
        // open it by name.
        if (!doc.is_object()) continue;
        json entry = json::object();
        entry["filename"] = fname;
        entry["name"] =
            doc.contains("name") ? doc["name"] : json(fname.substr(0, fname.size() - 5));
        entry["created"] = doc.contains("created") ? doc["created"] : json("");
        // A stored count is passed on without checking it against the files; only a document
        // lacking one is counted here.
        if (doc.contains("count"))
          entry["count"] = doc["count"];
        else
          entry["count"] = doc.contains("files") ? count_elements(doc["files"]) : 0;
        out.push_back(std::move(entry));
      } catch (const std::exception&) {
        // One unreadable file is left out; the others are still listed.
      }
    }
  } catch (const std::exception& e) {
    log_line(std::string("[SESSION] List fehlgeschlagen: ") + e.what());
    return json::array();
  }
  return out;
}

json load_session_from_library(const fs::path& library_root, const std::string& filename) {
  if (!is_plain_file_name(filename)) return nullptr;
  try {
    fs::path path = library_root / kSessionsFolder / filename;
    if (!fs::exists(path)) return nullptr;
    json doc = read_json_text(path);
    json out = json::object();
    // An object without "files" is taken as session data itself, just like a bare list, and gets
    // empty notes.
    if (doc.is_object() && doc.contains("files")) {
      out["files"] = doc["files"];
      out["notes"] = doc.contains("notes") ? doc["notes"] : json("");
    } else {
      out["files"] = std::move(doc);
      out["notes"] = "";
    }
    return out;
  } catch (const std::exception& e) {
    log_line(std::string("[SESSION] Load from Library fehlgeschlagen: ") + e.what());
    return nullptr;
  }
}

// A file that is already gone counts as deleted, but only a real removal is announced.
bool delete_session_from_library(LibraryChanges& library, const std::string& filename) {
  if (!is_plain_file_name(filename)) return false;
  try {
    fs::path path = library.root() / kSessionsFolder / filename;
    // symlink_status looks at the link itself, so a dangling link is still found and removed; a
    // plain exists() would follow it and report nothing there.
    if (fs::exists(fs::symlink_status(path))) {
      fs::remove(path);
      library.removed(path);
    }
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[SESSION] Delete fehlgeschlagen: ") + e.what());
    return false;
  }
}

bool save_viewer_session(const ShowDialog& show, const json& session_data,
                         LibraryChanges* library) {
  try {
    std::optional<std::string> path = ask_one_path(show, library_dialogs::save_viewer_session());
    // A cancelled dialog gives the same false as a failed write, but without a log line.
    if (!path) return false;
    write_session_json(*path, session_data);
    if (library) library->written(*path);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[SESSION] Speichern fehlgeschlagen: ") + e.what());
    return false;
  }
}

json load_viewer_session(const ShowDialog& show) {
  try {
    std::optional<std::string> path = ask_one_path(show, library_dialogs::load_viewer_session());
    if (!path) return nullptr;
    return read_json_text(*path);
  } catch (const std::exception& e) {
    log_line(std::string("[SESSION] Laden fehlgeschlagen: ") + e.what());
    return nullptr;
  }
}

bool save_screenshot(const ShowDialog& show, const std::string& b64_data,
                     const std::string& filename, LibraryChanges* library) {
  try {
    std::optional<std::string> path =
        ask_one_path(show, library_dialogs::save_screenshot(filename));
    if (!path) return false;
    // The data is decoded before the write starts, so an exception while decoding leaves an
    // existing target file as it was.
    write_file_atomic(*path, base64_decode_lenient(data_url_payload(b64_data)));
    if (library) library->written(*path);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[SCREENSHOT] Speichern fehlgeschlagen: ") + e.what());
    return false;
  }
}

}  // namespace karvelt
