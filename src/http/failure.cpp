/*
 * Groups the three kinds that mean no connection was established.
 */
#include "http/failure.hpp"

namespace velloran::http {

bool Failure::could_not_connect() const {
  return kind == FailureKind::resolve || kind == FailureKind::tls || kind == FailureKind::connect;
}

}  // namespace velloran::http
