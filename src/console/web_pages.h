#pragma once
// The web console's pages: server-rendered HTML with inline SVG plots and an inline style sheet,
// nothing fetched from anywhere else, usable on a phone's screen. Everything taken from a file is
// escaped.

#include <string>
#include <string_view>

#include "console/station_files.h"
#include "util/json.h"

namespace orvane::console {

std::string htmlEscape(std::string_view text);

// A whole page: title, navigation, body. `refreshSeconds` > 0 reloads it by itself.
std::string page(std::string_view title, std::string_view active, const std::string& body,
                 int refreshSeconds = 0, bool loggedInBeyondLoopback = false);
// The plain page of a refused request.
std::string errorPage(std::string_view title, std::string_view text);

// The plots of a run (ids "sweep-plot" and "ladder-plot"); empty without data.
std::string sweepSvg(const Json& sweep);
std::string ladderSvg(const Json& ladder);
// Gain and strong-signal share over the decisions of one receiver's autogain state.
std::string autogainSvg(const Json& history);

// The pages' bodies; `csrf` goes into every form.
std::string stationBody(const StationView& v);
std::string settingsBody(const StationView& v, const std::string& csrf, std::string_view notice);
std::string receiversBody(const StationView& v, const std::string& csrf, std::string_view notice);
// `earlier`: results the console kept of earlier runs, newest first; `pending`: a request waits for
// the agent to take it.
std::string antennaBody(const StationView& v, const Json& status, const Json& result, const Json& baseline,
                        const Json& earlier, bool pending, const std::string& csrf, std::string_view notice);
std::string gainBody(const StationView& v, const Json& autogain);
std::string updateBody(const StationView& v);
std::string loginBody(const std::string& csrf, std::string_view notice);

}  // namespace orvane::console
