/*
 * Sorts exceptions into what a run does next and what it records. A small table links error kinds
 * to their texts in both directions, so an ApiError can carry its kind as text and still be
 * switched on as an enum. The classifiers probe the dynamic type with dynamic_cast, and their
 * results depend on testing derived classes before their bases.
 */
#include "qvnsync/core/errors.h"

#include "qvnsync/core/callbacks.h"

namespace qvn {

namespace {

struct KindName {
  ErrorKind kind;
  std::string_view text;
};
// Other has no row on purpose of the lookups' fallbacks: kind_text gives an empty text for it, and
// kind_of gives Other for a text that matches no row.
constexpr KindName KIND_NAMES[] = {
    {ErrorKind::Offline, "offline"},   {ErrorKind::Server, "server"},
    {ErrorKind::Checksum, "checksum"}, {ErrorKind::Changed, "changed"},
    {ErrorKind::Conflict, "conflict"}, {ErrorKind::Missing, "missing"},
    {ErrorKind::Quota, "quota"},       {ErrorKind::NotEmpty, "not_empty"},
    {ErrorKind::NotFound, "not_found"}, {ErrorKind::Error, "error"},
};

}  // namespace

std::string_view kind_text(ErrorKind k) noexcept {
  for (const auto& n : KIND_NAMES)
    if (n.kind == k) return n.text;
  return {};
}

ErrorKind kind_of(std::string_view text) noexcept {
  for (const auto& n : KIND_NAMES)
    if (n.text == text) return n.kind;
  return ErrorKind::Other;
}

// Data that is not a JSON object, such as null or an array, is replaced by an empty object, so
// readers can look up keys without testing the type first.
ApiError::ApiError(int status_, std::string kind_, const std::string& message,
                   Json data_)
    : std::runtime_error(message),
      status(status_),
      kind(std::move(kind_)),
      data(data_.is_object() ? std::move(data_) : Json::object()) {}

ApiError::ApiError(int status_, ErrorKind kind_, const std::string& message, Json data_)
    : ApiError(status_, std::string(kind_text(kind_)), message, std::move(data_)) {}

Interrupted::Interrupted()
    : std::system_error(std::make_error_code(std::errc::operation_canceled),
                        "stopped") {}

MassDelete::MassDelete(std::vector<std::string> here_, std::vector<std::string> there_,
                       std::vector<std::string> keys_)
    : here(std::move(here_)), there(std::move(there_)), keys(std::move(keys_)) {
  // The counts come from the members, since the parameters of the same lists have already been
  // moved from.
  what_ = std::to_string(here.size()) + " file(s) would be deleted on this computer and " +
          std::to_string(there.size()) + " on the other side";
}

std::system_error os_error(int err, const std::string& context) {
  return std::system_error(err, std::generic_category(), context);
}

void throw_os_error(int err, const std::string& context) {
  throw os_error(err, context);
}

bool is_interrupted(const std::exception& e) noexcept {
  return dynamic_cast<const Interrupted*>(&e) != nullptr;
}

bool retry_request(const std::exception& e) noexcept {
  return dynamic_cast<const ConnectError*>(&e) || dynamic_cast<const TimeoutError*>(&e);
}

Fate fate(const std::exception& e) noexcept {
  if (is_interrupted(e)) return Fate::Stopped;
  // AuthError derives from ApiError, so testing it later would let its kind decide instead.
  if (dynamic_cast<const AuthError*>(&e)) return Fate::SignedOut;
  if (auto api = dynamic_cast<const ApiError*>(&e)) {
    // Without a default, a kind added to the enum but not here would leave the switch, match none
    // of the later tests and end the run.
    switch (kind_of(*api)) {
      case ErrorKind::Quota:
      // A side's folder is no longer there (DiskSide::check_root): nothing
      // more may be written to it, and the next run checks it first.
      case ErrorKind::Missing:
        return Fate::EndsRun;
      case ErrorKind::Offline:
      case ErrorKind::Server:
      case ErrorKind::Checksum:
      case ErrorKind::Changed:
      case ErrorKind::Conflict:
      case ErrorKind::NotEmpty:
      case ErrorKind::NotFound:
      case ErrorKind::Error:
      case ErrorKind::Other:
        return Fate::Retried;
    }
  }
  if (dynamic_cast<const std::system_error*>(&e)) return Fate::Retried;
  if (dynamic_cast<const TransportError*>(&e)) return Fate::Retried;
  if (dynamic_cast<const Json::exception*>(&e)) return Fate::Retried;
  return Fate::EndsRun;
}

ItemFailure item_failure(const std::exception& e) {
  if (auto api = dynamic_cast<const ApiError*>(&e)) {
    return {kind_of(*api), api->what(), api->what()};
  }
  // Interrupted matches this cast too and would be recorded as an ordinary OS error, so stops have
  // to be sorted out before this call.
  if (auto os = dynamic_cast<const std::system_error*>(&e)) {
    std::string sys = os->code().message();
    return {ErrorKind::Other, sys.empty() ? os->what() : sys, os->what()};
  }
  if (auto t = dynamic_cast<const TransportError*>(&e)) {
    // A body cut short counts as a broken connection here, although retry_request does not have it
    // sent again at once.
    const bool broke = retry_request(e) || dynamic_cast<const BodyCutShort*>(&e);
    std::string text = broke ? std::string("The connection to the server broke off (") +
                                   t->type_name() + "); will retry."
                             : std::string("The server's answer could not be used (") +
                                   t->type_name() + "); will retry.";
    return {broke ? ErrorKind::Offline : ErrorKind::Server, text, text};
  }
  if (dynamic_cast<const Json::exception*>(&e)) {
    std::string text = "The server sent an answer that could not be read; will retry.";
    return {ErrorKind::Server, text, text};
  }
  return {ErrorKind::Error, e.what(), e.what()};
}

void check_stop(const StopFn& stop) {
  if (stop && stop()) throw Interrupted();
}

}  // namespace qvn
