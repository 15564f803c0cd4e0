// The maker's web service as the front page uses it: the seasonal theme flag and
// feedback; plus the release notes of the running version.
#pragma once

#include <map>
#include <string>

#include "common/json_io.h"
#include "update/release_notes.h"

namespace karvelt {

// The release notes record of `version` in `notes`, or null when it has no entry or
// an empty one.
json release_notes_record(const std::map<std::string, ReleaseNote>& notes,
                          const std::string& version, bool has_run_before);

class OnlineServices {
 public:
  // `service_url` without a trailing "/"; `service_key` goes with every feedback.
  OnlineServices(bool has_run_before, std::string service_url, std::string service_key)
      : has_run_before_(has_run_before),
        service_url_(std::move(service_url)),
        service_key_(std::move(service_key)) {}

  // The theme endpoint's JSON unchanged on 200; {"active_theme": "standard"} otherwise.
  json check_seasonal_theme() const;

  // {"success": bool} plus "error" for an empty message or a failed request.
  json send_feedback(const json& message, const json& contact_email) const;

  // {"version", "de", "en", "has_run_before"} or null when the version has no notes.
  json get_release_notes() const;

 private:
  bool has_run_before_;
  std::string service_url_;
  std::string service_key_;
};

}  // namespace karvelt
