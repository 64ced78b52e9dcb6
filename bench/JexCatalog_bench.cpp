// Benchmarks of a message catalog look-up, which reads its file at every look-up, beside a plain
// reader of the same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/PeerRatio.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/messages/JexCatalog.h"
#include "platform/PlatformState.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/MessagesTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

constexpr int kMessages = 100000;

// A platform state of its own whose MSGPATH leads to a catalog of
// kMessages messages of the facility "Bench", in English.
struct Environment {
    tavro::testing::TempDir temp{"catalog-bench"};
    std::string dir = temp.Path().string();
    tavro::testing::CatalogDir catalog;
    bool ok = false;
    Environment() {
        if (dir.empty()) std::abort();
        mkdir((dir + "/state").c_str(), 0700);
        setenv(platform::kStateDirVar, (dir + "/state").c_str(), 1);
        setenv("LANG", "en", 1);
        std::string text = "# messages of the benchmark\n";
        for (int i = 0; i < kMessages; ++i)
            text += "Bench::MESSAGE" + std::to_string(i) + "  \"Message " + std::to_string(i) +
                    " of the catalog: %1$s could not reach %2$s\\n(error %3$d)\"\n";
        catalog.Write("en/Bench.msg", text);
        ok = tavro::testing::CreateSettingsKeys() && catalog.UseTemplates({"%L/%C.msg"});
    }
};

Environment& Env() {
    static Environment env;
    return env;
}

// The message looked up: range(0) is its number in the file.
std::string Mnemonic(const benchmark::State& state) {
    return "Bench::MESSAGE" + std::to_string(state.range(0));
}

// A look-up by a new catalog, as of a message not asked for before: the
// file is read up to the message.
void BM_CatalogLookup(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no catalog");
    const std::string mnemonic = Mnemonic(state);
    for (auto _ : state) {
        JexCatalog catalog;
        if (catalog.Lookup(mnemonic.c_str()) != 1) return state.SkipWithError("not found");
        benchmark::DoNotOptimize(catalog.Text().Text());
    }
}

// The plain reader: the same file opened and read a line at a time, the
// first word of each line that is not a comment compared without regard
// to case, the quoted text of the line found taken.
void BM_PlainCatalogReader(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no catalog");
    const std::string mnemonic = Mnemonic(state);
    const std::string path = Env().catalog.Path("en/Bench.msg");
    char* line = nullptr;
    size_t size = 0;
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "re");
        if (!file) return state.SkipWithError("no file");
        std::string text;
        while (getline(&line, &size, file) > 0) {
            const char* p = line + std::strspn(line, " \t");
            if (*p == '#') continue;
            const size_t word = std::strcspn(p, " \t\r\n");
            if (word != mnemonic.size() || strncasecmp(p, mnemonic.c_str(), word) != 0) continue;
            p += word;
            p += std::strspn(p, " \t");
            const char* end = p + std::strcspn(p, "\r\n");
            if (*p == '"' && end > p + 1 && end[-1] == '"') text.assign(p + 1, end - 1);
            break;
        }
        std::fclose(file);
        if (text.empty()) return state.SkipWithError("not found");
        benchmark::DoNotOptimize(text.data());
    }
    std::free(line);
}

BENCHMARK(BM_CatalogLookup)->Arg(0)->Arg(kMessages / 2)->Arg(kMessages - 1)->UseRealTime();
BENCHMARK(BM_PlainCatalogReader)->Arg(0)->Arg(kMessages / 2)->Arg(kMessages - 1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const std::string last = std::to_string(kMessages - 1);
    const std::string middle = std::to_string(kMessages / 2);
    return tavro::bench::RunWithRatios(
        argc, argv,
        {
            {"BM_CatalogLookup/0/real_time", "BM_PlainCatalogReader/0/real_time"},
            {"BM_CatalogLookup/" + middle + "/real_time",
             "BM_PlainCatalogReader/" + middle + "/real_time", 3},
            {"BM_CatalogLookup/" + last + "/real_time",
             "BM_PlainCatalogReader/" + last + "/real_time", 3},
        });
}
