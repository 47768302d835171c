#include "qvnsync/core/errors.h"

#include "qvnsync/core/callbacks.h"

namespace qvn {

ApiError::ApiError(int status_, std::string kind_, const std::string& message,
                   Json data_)
    : std::runtime_error(message),
      status(status_),
      kind(std::move(kind_)),
      data(data_.is_object() ? std::move(data_) : Json::object()) {}

Interrupted::Interrupted()
    : std::system_error(std::make_error_code(std::errc::operation_canceled),
                        "stopped") {}

MassDelete::MassDelete(std::vector<std::string> here_,
                       std::vector<std::string> there_)
    : here(std::move(here_)), there(std::move(there_)) {
  what_ = "held back: " + std::to_string(here.size()) +
          " deletions here, " + std::to_string(there.size()) +
          " deletions there";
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

void check_stop(const StopFn& stop) {
  if (stop && stop()) throw Interrupted();
}

}  // namespace qvn
