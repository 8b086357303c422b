#pragma once
// Named contributions to a document that a lower part builds and a higher part fills in: the
// heartbeat's telemetry and the local status file report on parts above them through sections that
// app/ installs at start.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

template <class Doc>
class DocSections {
 public:
  using Section = std::function<void(Doc& doc)>;

  // Adds a section after those already installed; a name installed again replaces that section in
  // its place. An empty function removes it.
  void install(const std::string& name, Section section) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.first == name; });
    if (!section) {
      if (it != sections_.end()) sections_.erase(it);
    } else if (it != sections_.end()) {
      it->second = std::move(section);
    } else {
      sections_.emplace_back(name, std::move(section));
    }
  }

  // Lets every section add to `doc`, in order. Sections run outside the lock, so one may take
  // locks of its own.
  void addTo(Doc& doc) const {
    std::vector<std::pair<std::string, Section>> copy;
    {
      std::lock_guard lk(mu_);
      copy = sections_;
    }
    for (const auto& [name, section] : copy) section(doc);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Section>> sections_;
};

}  // namespace orvane
