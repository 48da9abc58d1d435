// Response text as failure messages quote it, with the stored key that the
// request carried hidden: a server may echo the request back in its error.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace velloran {

inline constexpr std::size_t kBodyExcerptChars = 300;

// The forms of `key` that `request` carries, to hide from what quotes the
// answer: the key itself and each header value that holds it (a bearer
// credential, a header the page wrote around it), longest first. None when
// there is no key.
std::vector<std::string> key_forms(std::string_view key, const http::Request& request);

// The first 300 characters (not bytes) of the rest of the body, decoded as
// UTF-8 with invalid sequences replaced; a body that cannot be read counts as
// empty. Each of `secrets` is replaced by "[redacted]" before the cut, so no
// part of one shows. Only the bytes that can hold those characters are read
// (4 per character at most, an invalid byte turning into one character of
// its own), and past them only what it takes to see a secret whole: an error
// body of any size costs no more than that.
std::string body_excerpt(http::Response& response, std::span<const std::string> secrets = {});

bool is_success_status(int status);

}  // namespace velloran
