// tavroctl environment: shows or sets a service's own environment.
#include "platform/tavroctl/EnvironmentCommand.h"

#include <iostream>
#include <memory>
#include <set>

#include "platform/services/ServiceEnvironment.h"
#include "platform/services/ServiceSteps.h"
#include "platform/winsvc.h"

namespace tavroctl {
namespace {

using platform::services::EnvironmentEntryFault;
using platform::services::Reason;

// Closes the handle when its ServiceHandle goes out of scope; `service` is declared after
// `manager`, so it is closed first.
struct HandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

// Whether service `name` is installed; false once `status` holds the
// failure said.
bool Installed(const std::string& name, const Refusals& refusals, int& status) {
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    // The service is opened only when the manager was, so GetLastError below names whichever open
    // failed.
    ServiceHandle service(manager ? OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG)
                                  : nullptr);
    if (service) return true;
    status = refusals.fail(name + ": " + Reason(GetLastError()));
    return false;
}

int Show(const std::string& name, const Refusals& refusals) {
    std::vector<std::string> entries;
    const DWORD rc = platform::services::ReadServiceEnvironment(name, entries);
    // The value exists but cannot be used: the loop stops at the first entry with a fault and
    // keeps its reason; with no entries read, the REG_MULTI_SZ reason stands.
    if (rc == ERROR_BAD_ENVIRONMENT) {
        std::string why = "it is not a REG_MULTI_SZ";
        for (const std::string& entry : entries) {
            if (!(why = EnvironmentEntryFault(entry)).empty()) break;
        }
        return refusals.fail(name + ": its " + platform::services::kEnvironmentValue +
                             " value cannot be used: " + why);
    }
    if (rc != ERROR_SUCCESS) return refusals.fail(name + ": " + Reason(rc));
    for (const std::string& entry : entries) std::cout << entry << "\n";
    // One flush after every entry is written, rather than one per line.
    std::cout << std::flush;
    return 0;
}

}  // namespace

int Environment(const std::vector<std::string>& args, const Refusals& refusals) {
    if (args.empty()) return refusals.misused("environment takes SERVICE [NAME=VALUE...]");
    const std::string& name = args[0];
    int status = 0;
    // An unknown service goes to `fail`, not `misused`: its line is the service manager's error
    // text.
    if (!Installed(name, refusals, status)) return status;
    if (args.size() == 1) return Show(name, refusals);
    std::vector<std::string> entries;
    // A single empty argument leaves `entries` empty, so the write below removes the environment;
    // `environment Svc ""` takes this path.
    if (!(args.size() == 2 && args[1].empty())) entries.assign(args.begin() + 1, args.end());
    std::set<std::string> names;
    for (const std::string& entry : entries) {
        const std::string why = EnvironmentEntryFault(entry);
        if (!why.empty()) return refusals.misused(why);
        // The name is the text before the first '=': for "A=1=2" it is "A", so a second entry
        // "A=3" is refused as a duplicate.
        const std::string variable = entry.substr(0, entry.find('='));
        if (!names.insert(variable).second)
            return refusals.misused(variable + " is given more than once");
    }
    // Reached only when every entry passed, so a refused command stores nothing.
    const DWORD rc = platform::services::WriteServiceEnvironment(name, entries);
    if (rc != ERROR_SUCCESS) return refusals.fail(name + ": " + Reason(rc));
    return 0;
}

}  // namespace tavroctl
