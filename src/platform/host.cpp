/*
 * Maps a dialog kind to a fixed lower-case word; a value outside the enum reads as "open".
 */
#include "platform/host.h"

namespace karvelt {

std::string dialog_kind_name(DialogSpec::Kind kind) {
  switch (kind) {
    case DialogSpec::Kind::kOpen:
      return "open";
    case DialogSpec::Kind::kOpenMultiple:
      return "open_multiple";
    case DialogSpec::Kind::kSave:
      return "save";
  }
  return "open";
}

}  // namespace karvelt
