/*
 * Checks DocSections, which runs named sections over one document in install order. Installing an
 * existing name again replaces its function but keeps its place, installing null drops a name, and
 * a section may install another while sections run.
 */
#include "util/doc_sections.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(DocSections, RunInInstallOrderAndAReplacedSectionKeepsItsPlace) {
  DocSections<std::string> sections;
  sections.install("a", [](std::string& d) { d += "a"; });
  sections.install("b", [](std::string& d) { d += "b"; });
  sections.install("c", [](std::string& d) { d += "c"; });
  sections.install("a", [](std::string& d) { d += "A"; });
  sections.install("b", nullptr);
  sections.install("missing", nullptr);
  std::string doc = ">";
  sections.addTo(doc);
  EXPECT_EQ(doc, ">Ac");
}

// A section may install another one while it runs (sections run outside the lock).
TEST(DocSections, ASectionMayInstallWhileRunning) {
  DocSections<std::string> sections;
  sections.install("first", [&sections](std::string& d) {
    d += "1";
    sections.install("second", [](std::string& d2) { d2 += "2"; });
  });
  std::string doc;
  sections.addTo(doc);
  // The first addTo adds only "1" because "second" is installed during that pass; the second call
  // runs both, giving "112".
  sections.addTo(doc);
  EXPECT_EQ(doc, "112");
}

}  // namespace
}  // namespace orvane
