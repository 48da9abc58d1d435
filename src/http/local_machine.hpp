// Whether a URL names the local machine, which no proxy of the environment
// may stand between. Internal to the HTTP layer.
#pragma once

#include <string>

namespace velloran::http {

// True when the URL's host is "localhost" or a name under it (which libcurl
// resolves to loopback itself), or a loopback address: 127.0.0.0/8, ::1, or
// such an IPv4 address carried inside IPv6 (::ffff:127.x.x.x). Addresses in
// any form libcurl reads (127.1, 2130706433) count as what they name.
bool names_local_machine(const std::string& url);

}  // namespace velloran::http
