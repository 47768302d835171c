#pragma once
// What the sync service reports to the window besides its status line: an
// event kind ("mass_delete", "signed_out", "changes", "log") and a payload.
// The payload is one copyable value, so the window's bridge can queue it
// from the sync thread to the GUI thread.
#include <string>
#include <variant>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/json.h"

namespace qvn {

// A run held back because it would delete many files: the sync-pair key,
// the link record as it was when the round read it, and the held deletion
// with the base-row paths it would delete on each side.
struct HeldDeletion {
  std::string pair;
  Json link;
  MassDelete held;
};

// "signed_out" and "changes" carry nothing, "log" carries a text,
// "mass_delete" a HeldDeletion.
using EventPayload = std::variant<std::monostate, std::string, HeldDeletion>;

}  // namespace qvn
