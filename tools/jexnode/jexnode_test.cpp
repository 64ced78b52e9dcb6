// Tests of jexnode as a process over a registry database of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/ChildProcesses.h"
#include "testing/support/JexConfigTestSupport.h"

namespace {

using tavro::testing::ChildResult;
using tavro::testing::RunChild;
using tavro::testing::WriteText;

// Removes a setting from both keys that may hold it.
void ForgetNode() {
    // A case may write Local.Node under either key, so it is removed from both. A key that cannot
    // be opened is skipped. Local.Domain is left alone because every case writes it again.
    for (int where : {JexConfig::kApplications, JexConfig::kGlobalParameters}) {
        const tavro::testing::RegistryPlace place = tavro::testing::SettingsPlace(where);
        HKEY key = nullptr;
        if (RegOpenKeyExA(place.root, place.path.c_str(), 0, KEY_ALL_ACCESS, &key) != 0) continue;
        RegDeleteValueA(key, "Local.Node");
        RegCloseKey(key);
    }
}

// Puts JEXNODE in front of the arguments as argv[0] and runs the program as a child process,
// returning its output and exit status.
ChildResult RunJexnode(std::vector<std::string> args = {}) {
    args.insert(args.begin(), JEXNODE);
    return RunChild(args);
}

// Each case writes the node under its own key and the domain under the global parameters. "Long
// node" uses 5000 bytes to show that names are printed whole. An empty node or domain must give
// status 10 with nothing printed.
TEST(JexnodeTest, PrintsTheLocalNodeLine) {
    struct Case {
        const char* name;
        std::string node;
        std::string domain;
        int nodeKey;
        std::vector<std::string> args;
        std::string output;
        int status;
    } cases[] = {
        {"plain", "N", "D", JexConfig::kGlobalParameters, {}, "JEX.LocalNode=N.D.jex\n", 0},
        {"dotted domain",
         "kes",
         "west.ferr.com",
         JexConfig::kGlobalParameters,
         {},
         "JEX.LocalNode=kes.west.ferr.com.jex\n",
         0},
        {"node under Applications only",
         "app",
         "D",
         JexConfig::kApplications,
         {},
         "JEX.LocalNode=app.D.jex\n",
         0},
        {"long node",
         std::string(5000, 'n'),
         "D",
         JexConfig::kGlobalParameters,
         {},
         "JEX.LocalNode=" + std::string(5000, 'n') + ".D.jex\n",
         0},
        {"empty domain", "N", "", JexConfig::kGlobalParameters, {}, "", 10},
        {"empty node", "", "D", JexConfig::kGlobalParameters, {}, "", 10},
    };
    // ForgetNode runs after every case, so a node left under one key is not read by a later case
    // that writes the other key.
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteText(c.nodeKey, "Local.Node", c.node)) << c.name;
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Local.Domain", c.domain)) << c.name;
        const ChildResult result = RunJexnode(c.args);
        EXPECT_EQ(result.output, c.output) << c.name;
        EXPECT_EQ(result.exitStatus, c.status) << c.name;
        ForgetNode();
    }
}

// A request for help is answered on standard output; an argument is a
// wrong use, said with the usage on standard error (status 2), and no
// setting is read.
TEST(JexnodeTest, ArgumentsAreAWrongUseAndHelpIsAnswered) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // For example, "--help" must print text starting with "usage: jexnode " to standard output
        // and nothing to standard error.
        std::string out;  // the beginning of each stream; empty: nothing
        std::string err;
    } const cases[] = {
        {{"--help"}, 0, "usage: jexnode ", ""},
        {{"-h"}, 0, "usage: jexnode ", ""},
        {{"--version"}, 0, "jexnode (Tavro) ", ""},
        {{"-x", "Local.Node"}, 2, "", "jexnode: it takes no arguments\nusage: jexnode "},
        {{"--help", "x"}, 2, "", "jexnode: it takes no arguments\nusage: jexnode "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {JEXNODE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Standard output and standard error are captured apart here, unlike with RunJexnode,
        // because a wrong use must print only to standard error.
        const tavro::testing::ChildStreams run = tavro::testing::RunChildStreams(argv);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run.exitStatus, c.status);
        // An empty expectation means the stream must be empty. Otherwise rfind(expected, 0)
        // returns 0 only when the stream starts with that text.
        for (const auto& [text, expected] : {std::pair{run.out, c.out}, {run.err, c.err}}) {
            if (expected.empty())
                EXPECT_EQ(text, "");
            else
                EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
        }
    }
}

// Setting names are compared exactly: "local.node" is not "Local.Node".
TEST(JexnodeTest, NodeStoredInAnotherLetterCaseGivesTen) {
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "local.node", "N"));
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Local.Domain", "D"));
    const ChildResult result = RunJexnode();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exitStatus, 10);
    ForgetNode();
}

// Settings that are absent are read as empty through the defaults of config.Value, so jexnode
// prints nothing and exits with 10.
TEST(JexnodeTest, NothingConfiguredGivesTen) {
    const ChildResult result = RunJexnode();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exitStatus, 10);
}

}  // namespace
