/*
 * Builds the table of operations that viewer and popout pages can call. Most rows borrow the
 * handler of the main row with the same name; the rest are lambdas working on the main Api's
 * files, dialogs and windows. The whole table is built in the constructor, so a mismatch with the
 * main table throws there and not during a call. The dialog rows are marked slow last, because
 * run_slow rejects names that are not yet registered.
 */
#include "app/viewer_api.h"

#include <stdexcept>

#include "app/api.h"
#include "library/sessions.h"

namespace karvelt {

// The main Api must have registered its own rows by now, since forward looks them up during
// construction.
ViewerApi::ViewerApi(Api& main) : main_(main) { build_catalogue(); }

// The viewer's row checks the arguments (its parameters carry the main row's types
// and defaults) and then runs the main row's handler itself, so a failure is
// reported once, as this window's call.
void ViewerApi::forward(const std::string& name, std::vector<Param> params) {
  const Operation* main_op = main_.catalogue().find(name);
  if (!main_op) throw std::logic_error("no main operation to forward to: " + name);
  // This compares the number of parameters and nothing more; names, types and defaults have to be
  // kept in step by hand.
  if (main_op->params.size() != params.size())
    throw std::logic_error("forwarded row differs from the main row: " + name);
  // A text row carries an empty plain handler, so text_handler decides which kind of row to add.
  if (main_op->text_handler) {
    // The handler is copied into the lambda, so the new row does not depend on main_op, which
    // points into the main catalogue's storage.
    TextHandler text = main_op->text_handler;
    catalogue_.add_text(name, std::move(params), [text](const Args& a) { return text(a); });
  } else {
    Handler handler = main_op->handler;
    catalogue_.add(name, std::move(params), [handler](const Args& a) { return handler(a); });
  }
  // The lane is looked up in the catalogue of the object being called, so it has to be carried
  // over. Otherwise a slow main operation would hold a quick thread when called from a viewer.
  if (main_op->lane == Lane::kSlow) catalogue_.run_slow({name});
}

// The rows in the order the viewer declares its operations.
void ViewerApi::build_catalogue() {
  Catalogue& c = catalogue_;
  forward("send_turn_update", {req("n", kText)});
  forward("send_text_to_lobby", {req("t", kText)});
  forward("stop_lobby", {});
  forward("send_npc_speech_to_lobby", {req("t", kText)});
  // Defaults are filled in by this catalogue before the main handler runs: a call with two
  // arguments reaches it with three, the last being 1.0.
  forward("play_sound_in_lobby", {req("t"), req("f", kText), opt("v", 1.0)});
  forward("update_lobby_volume", {req("v")});
  forward("chat_with_npc", {req("d", kObject | kNull), req("m", kText), req("h", kList | kNull),
                            opt("s", nullptr, kObject | kNull)});
  forward("get_characters_for_chat", {});
  forward("fill_creature_via_ollama", {req("params")});
  forward("get_ollama_status", {});
  forward("get_ollama_setup_progress", {});
  forward("start_ollama_setup", {opt("model", "llama3.2:3b", kText)});
  forward("send_image_to_lobby", {req("p", kText)});
  forward("get_all_library_files_optimized", {});
  forward("get_library_category_details", {req("category", kText)});
  forward("read_files_from_paths", {req("paths", kList | kNull)});
  forward("read_json_data", {req("path", kText)});
  forward("save_updated_entity", {req("path", kText), req("entity_data", kObject)});
  // The name goes on as raw JSON because it may be null, while null notes become an empty string.
  c.add("save_session_to_library",
        {req("session_data"), req("session_name", kText | kNull), opt("notes", "", kText | kNull)},
        [this](const Args& a) {
          return save_session_to_library(main_.files().changes(), a[0], a[1], a.text_or_empty(2));
        });
  c.add("load_session_from_library", {req("filename", kText)}, [this](const Args& a) {
    return load_session_from_library(main_.files().root(), a.text(0));
  });
  c.add("delete_session_from_library", {req("filename", kText)}, [this](const Args& a) {
    return json(delete_session_from_library(main_.files().changes(), a.text(0)));
  });
  // The main bridge has no operation of this name; it answers as list_saved_sessions.
  c.add("list_library_sessions", {},
        [this](const Args&) { return list_saved_sessions(main_.files().root()); });
  c.add("save_viewer_session", {req("session_data")}, [this](const Args& a) {
    return json(save_viewer_session(main_.dialogs(), a[0], &main_.files().changes()));
  });
  c.add("load_viewer_session", {},
        [this](const Args&) { return load_viewer_session(main_.dialogs()); });
  c.add("list_saved_sessions", {},
        [this](const Args&) { return list_saved_sessions(main_.files().root()); });
  c.add("save_screenshot", {req("b64_data", kText), opt("filename", "Karvelt_Export.png", kText)},
        [this](const Args& a) {
          return json(
              save_screenshot(main_.dialogs(), a.text(0), a.text(1), &main_.files().changes()));
        });
  c.add("load_markdown_files", {}, [this](const Args&) {
    return main_.files().load_markdown_files(main_.dialogs(), main_.windows().newest_window());
  });
  forward("get_setting", {req("key", kText)});
  forward("set_setting", {req("key", kText), req("value")});
  forward("read_local_image", {req("path", kText)});
  // shared_from_this needs this object to be owned by a shared_ptr already. That holds when a call
  // arrives, but not yet in the constructor where the row is made. A newly opened popout gets this
  // same object as its bridge.
  c.add("add_to_popout", {req("path", kText)}, [this](const Args& a) {
    main_.windows().add_to_popout(shared_from_this(), a.text(0));
    return json(nullptr);
  });
  // The user's file dialogs.
  c.run_slow(
      {"save_viewer_session", "load_viewer_session", "save_screenshot", "load_markdown_files"});
}

}  // namespace karvelt
