#pragma once
// The program's failures. Everything is an exception; nothing returns an
// error code.
//
//   ApiError          the file service refused or failed (status, kind, data)
//     AuthError       ...because it no longer accepts our token (HTTP 401 + JSON)
//   TransportError    the HTTP layer itself failed; type_name() is the short
//     ConnectError    name shown in the "offline" message
//     TimeoutError
//     BodyCutShort
//     InvalidUrl
//     TooManyRedirects
//   Interrupted       the caller's stop callback asked us to give up. It is a
//                     std::system_error, so every handler of OS errors must
//                     test for it first.
//   std::system_error operating-system failures; the message names the files
//   DbError           the sync-state database failed
//   MassDelete        a run would delete many files and waits for approval
//   UpdateError       checking, fetching or verifying an update failed
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qvnsync/core/json.h"

namespace qvn {

// The kinds of ApiError that the program makes or tests, by name, so that a
// misspelt kind does not compile. `kind` of an ApiError stays a text: the
// server may send kinds of its own, which are shown and otherwise treated
// alike (Other).
//   Offline   the service could not be reached (client)
//   Server    the service answered something unusable (client)
//   Checksum  a download did not match its checksum (client)
//   Changed   a file changed while it was sent or copied (client, sides)
//   Conflict  the other side's file is not the version expected (service
//             HTTP 409, sides, engine)
//   Missing   a linked folder is not there (engine)
//   Quota     the account is full (service); ends a run
//   NotEmpty  a folder to trash still holds items (service)
//   NotFound  the item is gone (service)
//   Error     the service's default kind
enum class ErrorKind {
  Offline, Server, Checksum, Changed, Conflict, Missing, Quota, NotEmpty, NotFound, Error, Other
};
// The text ApiError::kind holds for a kind ("offline", "not_empty"; "" for Other).
std::string_view kind_text(ErrorKind k) noexcept;
// The kind a text names; Other for any text not listed above.
ErrorKind kind_of(std::string_view text) noexcept;

class ApiError : public std::runtime_error {
 public:
  // what() is the user-readable message alone.
  ApiError(int status, std::string kind, const std::string& message,
           Json data = Json::object());
  ApiError(int status, ErrorKind kind, const std::string& message,
           Json data = Json::object());
  int status;
  std::string kind;
  Json data;  // the server's answer (an object), or an empty object
};

inline ErrorKind kind_of(const ApiError& e) noexcept { return kind_of(e.kind); }

class AuthError : public ApiError {
 public:
  using ApiError::ApiError;
};

class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const noexcept { return "TransportError"; }
};

#define QVN_TRANSPORT_ERROR(Name)                                        \
  class Name : public TransportError {                                   \
   public:                                                               \
    using TransportError::TransportError;                                \
    const char* type_name() const noexcept override { return #Name; }    \
  };
QVN_TRANSPORT_ERROR(ConnectError)
QVN_TRANSPORT_ERROR(TimeoutError)
QVN_TRANSPORT_ERROR(BodyCutShort)
QVN_TRANSPORT_ERROR(InvalidUrl)
QVN_TRANSPORT_ERROR(TooManyRedirects)
#undef QVN_TRANSPORT_ERROR

// The stop callback asked us to give up. what() is exactly "stopped".
class Interrupted : public std::system_error {
 public:
  Interrupted();
  const char* what() const noexcept override { return "stopped"; }
};

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A run would delete many files; it is held until the user answers.
// `here`: relative paths it would delete on this computer; `there`: on the
// other side (the base rows' spellings). `keys`: the path keys of both
// lists, `here` first, which an approval carries back to the next run.
// what() is "<n> file(s) would be deleted on this computer and <m> on the
// other side".
class MassDelete : public std::exception {
 public:
  MassDelete(std::vector<std::string> here, std::vector<std::string> there,
             std::vector<std::string> keys = {});
  const char* what() const noexcept override { return what_.c_str(); }
  std::vector<std::string> here;
  std::vector<std::string> there;
  std::vector<std::string> keys;

 private:
  std::string what_;
};

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system error for `err` (an errno value) whose message is
// `context` (which names the files) followed by the system's text.
std::system_error os_error(int err, const std::string& context);
[[noreturn]] void throw_os_error(int err, const std::string& context);

// True for an error that the stop callback caused, also when it is held as
// a plain std::system_error reference.
bool is_interrupted(const std::exception& e) noexcept;

// ---- which failures are tried again: the one decision -------------------

// A request that failed this way is sent again at once (after a short
// sleep): the connection could not be made or a wait timed out. Anything
// else the client gives up on and raises.
bool retry_request(const std::exception& e) noexcept;

// What a failure means for a run of the sync engine (and for whoever runs
// it). Tested in this order:
//   Stopped    Interrupted (an OS error, so it is tested first)
//   SignedOut  AuthError: the token is refused
//   EndsRun    ApiError "quota"
//   Retried    any other ApiError; an operating-system error; a client
//              failure no ApiError names (a transport error that escaped the
//              client's own retries, an answer that is not valid JSON)
//   EndsRun    everything else (DbError, programming errors)
// Retried failures are recorded against their file or folder and the run
// goes on; the next run tries the item again. The others end the run.
enum class Fate { Stopped, SignedOut, EndsRun, Retried };
Fate fate(const std::exception& e) noexcept;

// How a Retried failure is recorded: `text` for the run's error list (an
// OS error's system message alone when it has one), `detail` for the
// activity log (an OS error's whole text, with the files it names). A
// client failure without an ApiError reads as kind "offline" (the
// connection broke: cut short, refused, timed out) or "server" (an answer
// that could not be used).
struct ItemFailure {
  ErrorKind kind = ErrorKind::Error;  // an ApiError's own; Other for an OS error
  std::string text;
  std::string detail;
};
ItemFailure item_failure(const std::exception& e);

}  // namespace qvn
