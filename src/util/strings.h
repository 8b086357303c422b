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

// The bytes up to the first NUL (all of them when there is none): fixed-size C string fields.
std::string cstr(std::string_view bytes);

}  // namespace orvane
