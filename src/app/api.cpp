#include "app/api.h"

#include "app/viewer_api.h"
#include "common/log.h"
#include "common/text.h"
#include "config/constants.h"
#include "library/exports.h"
#include "library/images.h"
#include "local_ai/local_engine.h"
#include "platform/process.h"

namespace karvelt {
namespace {

// Only these schemes leave the program through the desktop's opener; anything else
// (file:, javascript:, custom handlers) could run or open local things.
bool is_openable_link(const std::string& url) {
  return starts_with_ci_ascii(url, "http://") || starts_with_ci_ascii(url, "https://") ||
         starts_with_ci_ascii(url, "mailto:");
}

AiManagerConfig ai_config(const AppContext& ctx) {
  AiManagerConfig c;
  c.library_folder = LoreManager::find_library_folder(ctx.paths, ctx.config->library_dir);
  c.settings = ctx.settings;
  c.credentials = ctx.credentials;
  c.engine = ctx.engine;
  c.groq_base_url = groq_base_url(ctx.config->groq_base_url);
  c.groq_api_key = ctx.config->groq_api_key;
  return c;
}

UpdateJobConfig update_config(const AppContext& ctx) {
  UpdateJobConfig c;
  c.raw_key = parse_update_key(ctx.config->update_pubkey);
  c.temp_dir = ctx.config->temp_dir;
  c.running_executable = ctx.config->executable_path;
  return c;
}

// The download job reports into the front page and hands over by closing the main
// window as a confirmed quit: the old program then ends through its exit handlers.
UpdateJobHooks update_hooks(WindowManager* windows) {
  UpdateJobHooks h;
  h.progress = [windows](int percent) {
    windows->host().evaluate_script(WindowManager::kMainId,
                                    "window.updateProgress(" + std::to_string(percent) + ")");
  };
  h.hand_off = [windows] { windows->confirm_quit(); };
  h.spawn = [](const std::vector<std::string>& argv, std::string* error) {
    SpawnResult r = spawn_detached(SpawnOptions{argv, {}});
    *error = r.error;
    return r.ok() ? r.pid : pid_t(-1);
  };
  return h;
}

}  // namespace

Api::Api(AppContext ctx)
    : ctx_(std::move(ctx)),
      files_(ctx_.paths.library_root),
      ai_(ai_config(ctx_)),
      online_(ctx_.settings->existed_at_startup(), ctx_.config->service_url,
              ctx_.config->service_key),
      updater_(update_config(ctx_), update_hooks(ctx_.windows)) {
  // The lore index and every window follow each change of the library, whichever
  // operation (or outside edit) made it.
  library_listener_ = files_.changes().subscribe([this](const std::vector<LibraryChange>& changes) {
    ai_.lore.apply_changes(changes);
    if (ctx_.events)
      ctx_.events->send("library-changed", library_changes_json(files_.changes(), changes));
  });
  // Outside changes (copied in, synchronised, edited by hand) are announced too.
  // Once they are, the listing is made again card by card instead of as a whole.
  LibraryWatcher::Options watch;
  watch.on_ready = [this] { files_.follow_changes_per_path(); };
  watcher_ = std::make_unique<LibraryWatcher>(files_.changes(), std::move(watch));
  build_catalogue();
}

Api::~Api() {
  watcher_.reset();
  files_.changes().unsubscribe(library_listener_);
}

bool Api::set_setting(const std::string& key, const json& value) {
  bool ok = settings().set(key, value);
  if (ok && ctx_.events) ctx_.events->send("setting-changed", json{{"key", key}, {"value", value}});
  return ok;
}

ShowDialog Api::dialogs() {
  return [this](const DialogSpec& spec) { return ctx_.windows->host().show_dialog(spec); };
}

// The rows in the order the main bridge declares its operations. A row appears only
// once its operation works.
void Api::build_catalogue() {
  Catalogue& c = catalogue_;
  c.add("ask_dm_assistant",
        {req("prompt", kText), opt("context", "", kText | kNull), opt("lang", "de")},
        [this](const Args& a) { return ai_.ask_dm(a.text(0), a.text_or_empty(1), a[2]); });
  c.add("chat_assistant",
        {req("message"), opt("history", nullptr), opt("lang", "de"), opt("ui_context", "")},
        [this](const Args& a) {
          json history = a[1].is_null() || a[1].empty() ? json::array() : a[1];
          return ai_.chat_assistant(a[0], history, a[2], a[3]);
        });
  c.add("get_ai_key_status", {}, [this](const Args&) { return ai_.get_key_status(); });
  c.add("save_ai_key", {req("key", kText)},
        [this](const Args& a) { return ai_.save_key(a.text(0)); });
  c.add("test_ai_key", {req("key", kText)},
        [this](const Args& a) { return ai_.test_key(a.text(0)); });
  c.add("save_updated_entity", {req("path", kText), req("entity_data", kObject)},
        [this](const Args& a) { return json(files_.save_updated_entity(a.text(0), a[1])); });
  c.add("read_json_data", {req("path", kText)},
        [this](const Args& a) { return files_.read_json_data(a.text(0)); });
  c.add("chat_with_npc",
        {req("npc_data", kObject | kNull), req("user_message", kText),
         req("history", kList | kNull), opt("speaker_data", nullptr, kObject | kNull)},
        [this](const Args& a) { return ai_.chat_with_npc(a[0], a.text(1), a[2], a[3]); });
  c.add("get_ollama_status", {},
        [this](const Args&) { return ai_.engine().get_ollama_status().to_json(); });
  c.add("get_ollama_setup_progress", {},
        [this](const Args&) { return ctx_.ollama_setup->progress().to_json(); });
  c.add("start_ollama_setup", {opt("model", "llama3.2:3b", kText)},
        [this](const Args& a) { return ctx_.ollama_setup->start(a.text(0)); });
  // The model download window of the in-process engine; answers at once, false while
  // a download window already runs.
  c.add("download_local_model", {},
        [this](const Args&) { return json(ai_.engine().start_download_model_gui()); });
  c.add("get_local_model_status", {},
        [this](const Args&) { return ai_.engine().local_model_status(); });
  c.add("fill_creature_via_ollama", {req("params")},
        [this](const Args& a) { return ai_.fill_creature_via_ollama(a[0]); });
  c.add("read_local_image", {req("path", kText)},
        [](const Args& a) { return read_local_image(a.text(0)); });
  c.add("save_image_from_url",
        {req("url", kText), opt("filename_hint", "generated", kText | kNull)},
        [this](const Args& a) {
          return save_image_from_url(files_.changes(), a.text(0), a.text_or_empty(1));
        });
  c.add("fetch_image_as_base64", {req("url", kText)},
        [](const Args& a) { return fetch_image_as_base64(a.text(0)); });
  c.add("ask_ai_direct", {req("prompt", kText), opt("model", "auto")},
        [this](const Args& a) { return ai_.ask_ai_direct(a.text(0), a[1]); });
  c.add("ask_ollama_raw", {req("prompt", kText)},
        [this](const Args& a) { return ai_.ask_ollama_raw(a.text(0)); });
  c.add("get_characters_for_chat", {},
        [this](const Args&) { return files_.get_characters_for_chat(); });
  // The lobby. No page starts it in this version: start_lobby answers "maintenance".
  c.add("start_lobby", {}, [](const Args&) { return json("maintenance"); });
  c.add("close_maintenance", {}, [](const Args&) { return json(nullptr); });
  c.add("stop_lobby", {}, [this](const Args&) { return json(lobby().stop()); });
  c.add("send_text_to_lobby", {req("text", kText)}, [this](const Args& a) {
    lobby().broadcast_text(a.text(0));
    return json(nullptr);
  });
  c.add("send_turn_update", {req("name", kText)}, [this](const Args& a) {
    lobby().broadcast_turn(a.text(0));
    return json(nullptr);
  });
  c.add("send_player_effect", {req("target"), req("effect", kText), req("active")},
        [this](const Args& a) {
          lobby().broadcast_effect(a[0], lobby_effect_name(a.text(1)), a[2]);
          return json(nullptr);
        });
  c.add("send_npc_speech_to_lobby", {req("text", kText)}, [this](const Args& a) {
    lobby().broadcast_npc_speech(a.text(0));
    return json(nullptr);
  });
  c.add("play_sound_in_lobby", {req("type"), req("file", kText), opt("vol", 1.0)},
        [this](const Args& a) {
          lobby().broadcast_audio(a[0], a.text(1), a[2]);
          return json(nullptr);
        });
  c.add("update_lobby_volume", {req("vol")}, [this](const Args& a) {
    lobby().broadcast_volume(a[0]);
    return json(nullptr);
  });
  c.add("get_connected_players", {}, [this](const Args&) { return lobby().connected_players(); });
  c.add("send_image_to_lobby", {req("path", kText)},
        [this](const Args& a) { return json(lobby().send_image_to_lobby(a.text(0))); });
  c.add("load_entity", {}, [this](const Args&) { return files_.load_entity(dialogs()); });
  c.add("save_entity", {req("entity", kObject)},
        [this](const Args& a) { return files_.save_entity(a[0]); });
  c.add("export_library_zip", {},
        [this](const Args&) { return export_library_zip(files_.root(), dialogs()); });
  c.add("send_feedback",
        {req("message", kText | kNull), opt("contact_email", nullptr, kText | kNull)},
        [this](const Args& a) { return online_.send_feedback(a[0], a[1]); });
  // The cached listing's own bytes: serialised once per change of the library.
  c.add_text("get_all_library_files_optimized", {},
             [this](const Args&) { return files_.get_all_files_optimized(); });
  c.add("get_library_category_details", {req("category", kText)},
        [this](const Args& a) { return files_.get_category_details(a.text(0)); });
  c.add("list_library_files", {req("folder_name", kText)},
        [this](const Args& a) { return files_.list_library_files(a.text(0)); });
  c.add("read_markdown", {req("filepath", kText | kNull)},
        [this](const Args& a) { return files_.read_markdown(a.text_or_empty(0)); });
  c.add("read_files_from_paths", {req("paths", kList | kNull)},
        [this](const Args& a) { return files_.read_files_from_paths(a[0]); });
  c.add("load_markdown_files", {}, [this](const Args&) {
    return files_.load_markdown_files(dialogs(), windows().newest_window());
  });
  c.add("save_token", {req("b64_data", kText), req("name", kText)}, [this](const Args& a) {
    return json(save_token(files_, dialogs(), a.text(0), a.text(1)));
  });
  c.add("save_session_log", {req("content", kText), req("filename", kText)}, [this](const Args& a) {
    return json(save_session_log(dialogs(), a.text(0), a.text(1), &files_.changes()));
  });
  c.add("get_version", {}, [](const Args&) { return json(CURRENT_VERSION); });
  c.add("confirm_quit", {}, [this](const Args&) {
    windows().confirm_quit();
    return json(nullptr);
  });
  c.add("check_seasonal_theme", {}, [this](const Args&) { return online_.check_seasonal_theme(); });
  c.add("check_for_updates", {}, [this](const Args&) {
    return check_for_updates(ctx_.config->service_url, CURRENT_VERSION);
  });
  // Answers true at once; the job reports through window.updateProgress.
  c.add("perform_update", {req("download_url", kText)}, [this](const Args& a) {
    updater_.start(a.text(0));
    return json(true);
  });
  c.add("open_external_link", {req("url", kText)}, [](const Args& a) {
    std::string url = a.text(0);
    if (is_openable_link(url)) {
      spawn_detached({"xdg-open", url});
    } else {
      log_line("[API] Link nicht geöffnet (nur http, https und mailto): " + url.substr(0, 200));
    }
    return json(true);
  });
  c.add("get_release_notes", {}, [this](const Args&) { return online_.get_release_notes(); });
  c.add("open_viewer", {}, [this](const Args&) {
    WindowId id = windows().open_viewer(std::make_shared<ViewerApi>(*this));
    // A browser front end opens the window's page itself once it knows its id; only
    // the front page asks for viewers.
    if (ctx_.events)
      ctx_.events->send("window-opened", json{{"id", id}, {"kind", "viewer"}},
                        WindowManager::kMainId);
    return json(nullptr);
  });
  c.add("get_setting", {req("key", kText)},
        [this](const Args& a) { return get_setting(a.text(0)); });
  c.add("set_setting", {req("key", kText), req("value")},
        [this](const Args& a) { return json(set_setting(a.text(0), a[1])); });
  // Rows that wait on the network, a model or the user's file dialog.
  c.run_slow({"ask_dm_assistant", "chat_assistant", "test_ai_key", "chat_with_npc",
              "get_ollama_status", "fill_creature_via_ollama", "save_image_from_url",
              "fetch_image_as_base64", "ask_ai_direct", "ask_ollama_raw", "load_entity",
              "export_library_zip", "send_feedback", "load_markdown_files", "save_token",
              "save_session_log", "check_seasonal_theme"});
}

}  // namespace karvelt
