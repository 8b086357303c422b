#include "util/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// The host of the network's URLs: after the scheme and any user, before a port, path, query or
// fragment; nothing for text that is no absolute URL.
TEST(UrlHost, TheAuthoritysHostOnly) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://orvane.example", "orvane.example"},
      {"https://orvane.example/", "orvane.example"},
      {"https://orvane.example:8443/a/b", "orvane.example"},
      {"https://user:pw@orvane.example/m.json", "orvane.example"},
      {"https://a@b@orvane.example/", "orvane.example"},
      {"https://orvane.example?x=1", "orvane.example"},
      {"https://orvane.example#top", "orvane.example"},
      {"https://orvane.example/p@evil.test", "orvane.example"},
      {"https://[::1]:443/", "::1"},
      {"https://[::1", ""},
      {"orvane.example/p", ""},
      {"://orvane.example", ""},
      {"https:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace orvane
