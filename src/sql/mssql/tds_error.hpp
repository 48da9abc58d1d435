// A failure of the SQL Server client: its display text, and whether it was
// the caller's abort rather than the server or the network.
#pragma once

#include <string>

namespace velloran::tds {

struct TdsError {
  enum class Kind {
    failure,
    aborted,         // the caller's abort fired while a socket wait ran
    value_too_long,  // a value longer than the reader may hold
  };
  Kind kind = Kind::failure;
  std::string text;
};

inline TdsError tds_failure(std::string text) { return TdsError{TdsError::Kind::failure, std::move(text)}; }
inline TdsError tds_aborted() { return TdsError{TdsError::Kind::aborted, "the call was aborted"}; }

}  // namespace velloran::tds
