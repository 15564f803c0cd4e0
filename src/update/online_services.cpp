#include "update/online_services.h"

#include "common/log.h"
#include "common/text.h"
#include "config/constants.h"
#include "platform/http_client.h"

namespace karvelt {
namespace {

json default_theme() { return json{{"active_theme", "standard"}}; }

}  // namespace

json OnlineServices::check_seasonal_theme() const {
  HttpRequest req;
  req.url = service_url_ + "/api/v1/theme";
  req.connect_timeout_ms = 5000;
  req.timeout_ms = 5000;
  HttpResponse resp = http_request(req);
  if (!resp.ok()) {
    log_line("[API] check_seasonal_theme error: " + resp.error);
    return default_theme();
  }
  if (resp.status != 200) return default_theme();
  try {
    return parse_json(resp.body);
  } catch (const std::exception& e) {
    log_line(std::string("[API] check_seasonal_theme error: ") + e.what());
    return default_theme();
  }
}

json OnlineServices::send_feedback(const json& message, const json& contact_email) const {
  std::string text = trim(message.is_string() ? message.get<std::string>() : std::string());
  if (text.empty()) return json{{"success", false}, {"error", "empty"}};
  json contact = nullptr;
  if (contact_email.is_string()) {
    std::string c = trim(contact_email.get<std::string>());
    if (!c.empty()) contact = c;
  }
  json body = json::object();
  body["message"] = cut_code_points(text, 4000);
  body["contact_email"] = contact;
  body["app_version"] = CURRENT_VERSION;

  HttpRequest req;
  req.method = "POST";
  req.url = service_url_ + "/api/v1/feedback";
  req.headers = {{"X-Api-Key", service_key_}, {"Content-Type", "application/json"}};
  req.body = dump_json(body, -1, JsonEscape::kEscapeNonAscii);
  req.connect_timeout_ms = 10000;
  req.timeout_ms = 10000;
  HttpResponse resp = http_request(req);
  if (!resp.ok()) return json{{"success", false}, {"error", resp.error}};
  return json{{"success", resp.status == 200 || resp.status == 201}};
}

json release_notes_record(const std::map<std::string, ReleaseNote>& notes,
                          const std::string& version, bool has_run_before) {
  auto it = notes.find(version);
  if (it == notes.end() || (it->second.de.empty() && it->second.en.empty())) return nullptr;
  json out = json::object();
  out["version"] = version;
  out["de"] = it->second.de;
  out["en"] = it->second.en;
  out["has_run_before"] = has_run_before;
  return out;
}

json OnlineServices::get_release_notes() const {
  return release_notes_record(release_notes(), CURRENT_VERSION, has_run_before_);
}

}  // namespace karvelt
