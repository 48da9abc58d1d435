#include "http/failure.hpp"

namespace velloran::http {

bool Failure::could_not_connect() const {
  return kind == FailureKind::resolve || kind == FailureKind::tls || kind == FailureKind::connect;
}

const std::string& Failure::innermost() const { return causes.empty() ? text : causes.back(); }

}  // namespace velloran::http
