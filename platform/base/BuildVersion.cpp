// The release and the commit, the latter from the header the build writes at each build.
#include "platform/base/BuildVersion.h"

#include <cstdio>

#include "TavroBuildCommit.h"

namespace platform {

const char* ProjectVersion() { return TAVRO_VERSION; }

const char* BuildCommit() { return TAVRO_BUILD_COMMIT; }

void PrintVersion(const char* program) {
    std::printf("%s (Tavro) %s, commit %s\n", program, ProjectVersion(), BuildCommit());
}

}  // namespace platform
