// tavroctl environment: shows or sets a service's own environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavroctl {

// What a command says on failure: `fail` a failure's line, `misused` a
// command line it does not take; each returns the status.
struct Refusals {
    std::function<int(const std::string&)> fail;
    std::function<int(const std::string&)> misused;
};

// `environment SERVICE` prints the service's environment entries, one a
// line; `environment SERVICE NAME=VALUE...` makes them its environment, and
// `environment SERVICE ""` removes it. The command's status.
int Environment(const std::vector<std::string>& args, const Refusals& refusals);

}  // namespace tavroctl
