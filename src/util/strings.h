#pragma once
// Small text helpers used across the agent.

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string trimSpace(std::string_view s);
// ASCII lower case.
std::string toLowerASCII(std::string_view s);
// A whole decimal integer with optional sign, nothing else around it; false on overflow.
bool parseInt(std::string_view s, long long& out);

// "host:port" and "[v6]:port" split into host and port (both may be empty); false when the text
// has no port separator or its brackets are malformed.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace orvane
