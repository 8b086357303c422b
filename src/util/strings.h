#pragma once
// Small text helpers used across the agent.

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);
// ASCII lower case.
std::string toLowerASCII(std::string_view s);
// A whole decimal integer with optional sign, nothing else around it; false on overflow.
bool parseInt(std::string_view s, long long& out);

// "host:port" and "[v6]:port" split into host and port (both may be empty), as Go's
// net.SplitHostPort does; false when the text has no port separator, too many colons or stray
// brackets. The parts point into `addr`.
bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port);

// The host of an absolute URL ("https://user@host:443/p?q" gives "host", "https://[::1]/" gives
// "::1"); empty when the text has no "scheme://" or no host.
std::string urlHost(std::string_view url);

// The bytes up to the first NUL (all of them when there is none): fixed-size C string fields.
std::string cstr(std::string_view bytes);

}  // namespace orvane
