// jexnode: prints the support network's local node name as "JEX.LocalNode=<node>.<domain>.jex".
#include <cstdio>
#include <string>

#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexString.h"
#include "jexlink/core/JexThread.h"
#include "platform/Program.h"
#include "platform/base/BuildVersion.h"
#include "platform/base/Console.h"

namespace {

constexpr int kNotConfigured = 10;
// The status of a command line the program does not take.
constexpr int kMisused = 2;

constexpr const char* kUsage =
    "usage: jexnode              print JEX.LocalNode=NODE.DOMAIN.jex from Local.Node and\n"
    "                            Local.Domain (status 10 when either is empty)\n"
    "       jexnode --help | --version\n"
    "                            this usage, or the release and the build's commit\n";

// Answers --help and --version, and refuses any other argument; -1 when
// there is none, so that the node's name is looked up.
int Arguments(int argc, char** argv) {
    if (argc < 2) return -1;
    const std::string first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
        std::fputs(kUsage, stdout);
        return platform::StatusAfterAnswer("jexnode", 0);
    }
    if (argc == 2 && first == "--version") {
        platform::PrintVersion("jexnode");
        return platform::StatusAfterAnswer("jexnode", 0);
    }
    std::fprintf(stderr, "jexnode: it takes no arguments\n%s", kUsage);
    return kMisused;
}

}  // namespace

// Exit 0 after the line, 10 (and nothing printed) when the node or the
// domain is empty or absent, 1 when the line cannot be written; 2 after an
// argument it does not take.
int main(int argc, char** argv) {
    platform::KeepStandardDescriptorsOpen();
    platform::IgnoreBrokenPipes();
    if (const int answered = Arguments(argc, argv); answered >= 0) return answered;
    JexConfig config;
    // Each look-up overwrites the store's text: keep copies.
    const JexString node = config.Value("Local.Node", "");
    const JexString domain = config.Value("Local.Domain", "");
    if (node.Compare("") == 0 || domain.Compare("") == 0) return kNotConfigured;

    // Built without a fixed buffer, so names of any length are printed whole.
    std::string line = "JEX.LocalNode=";
    line += node.Text();
    line += ".";
    line += domain.Text();
    line += ".jex\n";
    std::fputs(line.c_str(), stdout);
    // The line is the answer: one that could not be written is a failure.
    return platform::StatusAfterAnswer("jexnode", 0);
}
