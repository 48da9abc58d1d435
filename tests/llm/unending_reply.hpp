// A model server that never finishes: at "/head" its response head never
// comes, elsewhere its body stops after one line and the connection stays
// open. Only a cancel ends a stream to it.
#pragma once

#include "support/test_server.hpp"

namespace velloran::testing {

inline Reply unending_reply(const RecordedRequest& r) {
  Reply reply = Reply::chunks({"data: first\n"});
  if (r.target == "/head") reply.head_delay = kForever;
  reply.end = Reply::End::silent;
  return reply;
}

}  // namespace velloran::testing
