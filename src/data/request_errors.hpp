// Classified failures of the outgoing requests of the data connectors and the
// decision service: "Request failed ({kind}): ...".
#pragma once

#include "commands/command_error.hpp"
#include "http/failure.hpp"

namespace velloran {

// The client's own verdicts (timed out; could not establish the connection)
// decide first, then keywords of the failure's texts.
CommandError classify_request_error(const http::Failure& failure);

}  // namespace velloran
