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
#include <system_error>
#include <vector>

#include "qvnsync/core/json.h"

namespace qvn {

class ApiError : public std::runtime_error {
 public:
  // what() is the user-readable message alone.
  ApiError(int status, std::string kind, const std::string& message,
           Json data = Json::object());
  int status;
  std::string kind;
  Json data;  // the server's answer (an object), or an empty object
};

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
// other side.
class MassDelete : public std::exception {
 public:
  MassDelete(std::vector<std::string> here, std::vector<std::string> there);
  const char* what() const noexcept override { return what_.c_str(); }
  std::vector<std::string> here;
  std::vector<std::string> there;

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

}  // namespace qvn
