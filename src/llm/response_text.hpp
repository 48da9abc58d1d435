// Response text as failure messages quote it.
#pragma once

#include <string>

#include "http/client.hpp"

namespace velloran {

inline constexpr std::size_t kBodyExcerptChars = 300;

// The first 300 characters (not bytes) of the rest of the body, decoded as
// UTF-8 with invalid sequences replaced; a body that cannot be read counts as
// empty. Only the bytes that can hold those characters are read (4 per
// character at most, an invalid byte turning into one character of its own):
// an error body of any size costs no more than that.
std::string body_excerpt(http::Response& response);

bool is_success_status(int status);

}  // namespace velloran
