// Every writer of a file that others read, killed in its write or meeting a full disk.
//
// One table of writers (the registry, the private environment file, both
// modem databases, the history log, the wizard's settings files) and of
// faults (killed right after it opens its file for writing, killed half-way
// through a write, a full disk). After each fault the old data must be whole
// and the next write must work. Each writer is a program run as a process:
// a kill comes from a library preloaded into it (KillAtCall), a full disk is
// a small tmpfs of the test's own over the writer's folder (SmallDisk).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jexlink/core/JexConfig.h"
#include "jexlink/modem/JexModemLineDb.h"
#include "jexlink/modem/JexModemServDb.h"
#include "platform/PlatformState.h"
#include "platform/winreg.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/InstallTree.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/SmallDisk.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::ChildGuard;
using tavro::testing::ChildStreams;
using tavro::testing::ReadFile;
using tavro::testing::SmallDisk;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

constexpr size_t kDiskBytes = 512 * 1024;
constexpr int kRunMs = 60000;
constexpr const char* kSeparator = "----------------------------------------";

enum class Fault { kKilledAfterOpen, kKilledInAWrite, kFullDisk };

const char* Name(Fault fault) {
    switch (fault) {
        case Fault::kKilledAfterOpen: return "killed right after opening its file";
        case Fault::kKilledInAWrite: return "killed half-way through a write";
        case Fault::kFullDisk: return "on a full disk";
    }
    return "";
}

// The place of one case: a folder of its own, the writer's folder within
// it (where a full disk is mounted), and the program runs.
class Bench {
public:
    explicit Bench(const std::string& folder) : folder_(root_.Path() / folder) {
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
    }

    const fs::path& Root() const { return root_.Path(); }
    const fs::path& Folder() const { return folder_; }

    // Variables ("NAME=value") the programs of this bench get.
    void Set(const std::string& variable) { environment_.push_back(variable); }

    // Runs `argv` with the bench's variables and `extra` ones.
    ChildStreams Run(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> command = {"/usr/bin/env"};
        command.insert(command.end(), environment_.begin(), environment_.end());
        command.insert(command.end(), extra.begin(), extra.end());
        command.insert(command.end(), argv.begin(), argv.end());
        return tavro::testing::RunChildStreams(command, {}, kRunMs);
    }

private:
    TempDir root_{"writer-faults"};
    fs::path folder_;
    std::vector<std::string> environment_;
};

// One writer: where its data lives, how its old data is made, what one
// write of `tag` runs, and what must hold after a fault and after the
// next write.
struct Writer {
    const char* name;
    const char* folder;                   // below the bench's root
    const char* file;                     // what the kill library matches: the writer's file name
    std::function<void(Bench&)> prepare;  // before the folder may become a disk
    std::function<void(Bench&)> setUp;    // the old data
    std::function<std::vector<std::string>(Bench&, const std::string&)> write;
    std::function<void(Bench&)> expectOld;
    std::function<void(Bench&, const std::string&)> expectNext;
    // Whether the write of `tag` is in the data (of a writer that replaces
    // its data whole, only the last write is).
    std::function<bool(Bench&, const std::string&)> holds;
    bool replaces = false;
    // Whether its program goes on after a write it could not finish: it
    // says so, but its status need not show it.
    bool goesOnAfterFailedWrite = false;
};

std::string Writer_testapp() { return WRITER_TESTAPP; }

void RunOk(const Bench& bench, const std::vector<std::string>& argv) {
    const ChildStreams run = bench.Run(argv);
    ASSERT_EQ(run.exitStatus, 0) << argv[1] << ": " << run.err;
}

// ---- The registry, in a state directory of its own.

std::string RegistryValue(const Bench& bench, const std::string& name) {
    const ChildStreams run = bench.Run({Writer_testapp(), "regget", name});
    return run.exitStatus == 0 ? run.out : "(" + run.err + ")";
}

constexpr int kRegistryRepeat = 20000;  // a value larger than the disk's last pages

Writer Registry() {
    return {
        "registry",
        "state",
        "registry.db-wal",
        [](Bench& bench) { bench.Set("TAVRO_PLATFORM_DIR=" + bench.Folder().string()); },
        [](Bench& bench) {
            RunOk(bench, {Writer_testapp(), "reg", "old", "OLD", "1"});
        },
        [](Bench&, const std::string& tag) {
            return std::vector<std::string>{Writer_testapp(), "reg", tag, tag,
                                            std::to_string(kRegistryRepeat)};
        },
        [](Bench& bench) { EXPECT_EQ(RegistryValue(bench, "old"), "OLD\n"); },
        [](Bench& bench, const std::string& tag) {
            EXPECT_EQ(RegistryValue(bench, "old"), "OLD\n");
            std::string value;
            for (int i = 0; i < kRegistryRepeat; ++i) value += tag;
            EXPECT_EQ(RegistryValue(bench, tag), value + "\n");
        },
        [](Bench& bench, const std::string& tag) {
            return RegistryValue(bench, tag).rfind(tag + tag, 0) == 0;
        },
    };
}

// ---- The private environment file, written by TavroService -env.

constexpr const char* kPrivateOld = "10-Port=9292\n12-Affinity=No\n";

fs::path PrivateFile(const Bench& bench) { return bench.Folder() / "NTPriv.env"; }

// The record that -env -TAG x adds.
std::string PrivateRecord(const std::string& tag) {
    const std::string text = "-" + tag + "=x";
    return std::to_string(text.size()) + text + "\n";
}

Writer PrivateEnvironment() {
    return {
        "private environment file",
        "vantrix/specific/tavro/data",
        "NTPriv.env",
        [](Bench& bench) {
            tavro::testing::InstallTree(bench.Root() / "vantrix")
                .Directories({tavro::testing::kBinDir, tavro::testing::kServiceLogDir})
                .Program("bin/TavroService", TAVRO_SERVICE);
        },
        [](Bench& bench) {
            WriteFile(PrivateFile(bench), kPrivateOld);
            fs::permissions(PrivateFile(bench), fs::perms::owner_read | fs::perms::owner_write);
        },
        [](Bench& bench, const std::string& tag) {
            return std::vector<std::string>{(bench.Root() / "vantrix/bin/TavroService").string(),
                                            "-env", "-" + tag, "x"};
        },
        [](Bench& bench) { EXPECT_EQ(ReadFile(PrivateFile(bench)), kPrivateOld); },
        [](Bench& bench, const std::string& tag) {
            EXPECT_EQ(ReadFile(PrivateFile(bench)), kPrivateOld + PrivateRecord(tag));
        },
        [](Bench& bench, const std::string& tag) {
            return ReadFile(PrivateFile(bench)).find(PrivateRecord(tag)) != std::string::npos;
        },
    };
}

// ---- The modem line and server databases.

// The names a reader finds in a database, in its order.
template <class Db>
std::vector<std::string> Found(int nameAttribute) {
    std::vector<std::string> names;
    Db db;
    for (int rc = db.Find("*"); rc == Db::OK; rc = db.Find(nullptr)) {
        JexString name;
        db.GetAttr(nameAttribute, name);
        names.push_back(name.Text());
    }
    return names;
}

// A database of `count` records made by registrations: so many that the
// next record runs past the end of the file's last page (a line record is
// 313 bytes, a server record 56), where a full disk cuts its write short.
template <class Db>
Writer ModemDatabase(const char* name, const char* file, const char* setting, const char* command,
                     int count, size_t recordSize, int nameAttribute) {
    auto path = [file](const Bench& bench) { return bench.Folder() / file; };
    auto old = std::make_shared<std::string>();
    auto names = [count] {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) list.push_back("old" + std::to_string(100 + i));
        return list;
    };
    return {
        name,
        "modem",
        file,
        [setting, path](Bench& bench) {
            ASSERT_TRUE(tavro::testing::WriteText(JexConfig::kGlobalParameters, setting,
                                                  path(bench).string()));
        },
        [command, names, path, old](Bench& bench) {
            for (const std::string& n : names()) RunOk(bench, {Writer_testapp(), command, n});
            *old = ReadFile(path(bench));
        },
        [command](Bench&, const std::string& tag) {
            return std::vector<std::string>{Writer_testapp(), command, tag};
        },
        [names, path, old, nameAttribute](Bench& bench) {
            EXPECT_EQ(ReadFile(path(bench)).substr(0, old->size()), *old);
            EXPECT_EQ(Found<Db>(nameAttribute), names());
        },
        [names, path, old, recordSize, nameAttribute](Bench& bench, const std::string& tag) {
            const std::string bytes = ReadFile(path(bench));
            EXPECT_EQ(bytes.size(), old->size() + recordSize);
            EXPECT_EQ(bytes.substr(0, old->size()), *old);
            std::vector<std::string> all = names();
            all.insert(all.begin(), tag);  // in the order of the names
            EXPECT_EQ(Found<Db>(nameAttribute), all);
        },
        [nameAttribute](Bench&, const std::string& tag) {
            const std::vector<std::string> found = Found<Db>(nameAttribute);
            return std::find(found.begin(), found.end(), tag) != found.end();
        },
    };
}

// ---- The history log.

// Old records filling the log's first page but for a few bytes, so that a
// record written after them runs past it.
std::string OldLog() {
    std::string text;
    while (text.size() < 4096 - 200)
        text +=
            std::string(kSeparator) + "\nDescription: old " + std::to_string(text.size()) + "\n";
    text += std::string(kSeparator) + "\nDescription: " +
            std::string(4096 - 20 - text.size() - std::string(kSeparator).size() - 15, 'o') + "\n";
    return text;
}

Writer HistoryLog() {
    auto path = [](const Bench& bench) { return bench.Folder() / "jex_history.log"; };
    Writer writer{
        "history log",
        "logs",
        "jex_history.log",
        [path](Bench& bench) {
            ASSERT_TRUE(tavro::testing::WriteText(JexConfig::kGlobalParameters, "File.Logger",
                                                  path(bench).string()));
        },
        [path](Bench& bench) { WriteFile(path(bench), OldLog()); },
        [](Bench&, const std::string& tag) {
            return std::vector<std::string>{Writer_testapp(), "log", tag};
        },
        [path](Bench& bench) {
            EXPECT_EQ(ReadFile(path(bench)).substr(0, OldLog().size()), OldLog());
        },
        [path](Bench& bench, const std::string& tag) {
            const std::string text = ReadFile(path(bench));
            EXPECT_EQ(text.substr(0, OldLog().size()), OldLog());
            // Every record starts on a line of its own, also the one after
            // what a killed writer left.
            for (size_t at = text.find(kSeparator); at != std::string::npos;
                 at = text.find(kSeparator, at + 1))
                EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << text.substr(at - 40, 80);
            const size_t last = text.rfind(kSeparator);
            EXPECT_GE(last, OldLog().size());
            EXPECT_NE(text.find(tag, last), std::string::npos) << text.substr(last);
        },
        [path](Bench& bench, const std::string& tag) {
            return ReadFile(path(bench)).find(tag) != std::string::npos;
        },
    };
    writer.goesOnAfterFailedWrite = true;
    return writer;
}

// ---- The wizard's settings files, written by NorbaNew --answers.

void SetInstalled(const char* component, const std::string& path) {
    const tavro::testing::RegistryPlace place = {
        HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\ZM\\InstallState\\") + component};
    ASSERT_TRUE(tavro::testing::WriteValue(place, "INSTALLPATH", REG_SZ,
                                           std::string(path.c_str(), path.size() + 1)));
}

// The answers of every page, the primary contact (which PROFILE.TXT holds) `tag`.
std::string Answers(const std::string& tag) {
    std::string text = ReadFile(std::string(WIZARD_TESTDATA) + "/complete.answers");
    const std::string contact = "TXT_PRIMARY_CONTACT=";
    const size_t at = text.find(contact);
    if (at == std::string::npos) return text;
    const size_t end = text.find('\n', at);
    return text.replace(at, end - at, contact + tag);
}

std::vector<std::string> WizardRun(const Bench& bench, const std::string& tag) {
    const fs::path answers = bench.Root() / ("answers-" + tag);
    WriteFile(answers, Answers(tag));
    return {NORBANEW, "--answers", answers.string()};
}

Writer WizardFiles() {
    auto profile = [](const Bench& bench) { return bench.Folder() / "PROFILE.TXT"; };
    auto old = std::make_shared<std::string>();
    return {
        "wizard's settings files",
        "qim/specific/tavro/config",
        "PROFILE.TXT",
        [](Bench& bench) {
            const fs::path root = bench.Root() / "qim";
            fs::create_directories(root / "common/vrn");
            fs::create_directories(root / "common/bin");
            WriteFile(root / "common/vrn/vrn_config.INI", "[Configuration]\r\n");
            SetInstalled("QIM", root.string() + "/");
            SetInstalled("TESK", "C:\\Tesk\\");
            SetInstalled("PLOV", "C:\\Plov\\");
        },
        [profile, old](Bench& bench) {
            RunOk(bench, WizardRun(bench, "Old Contact"));
            *old = ReadFile(profile(bench));
            ASSERT_NE(old->find("Old Contact"), std::string::npos) << *old;
        },
        [](Bench& bench, const std::string& tag) { return WizardRun(bench, tag); },
        [profile, old](Bench& bench) { EXPECT_EQ(ReadFile(profile(bench)), *old); },
        [profile](Bench& bench, const std::string& tag) {
            EXPECT_NE(ReadFile(profile(bench)).find(tag), std::string::npos);
            for (const auto& entry : fs::directory_iterator(bench.Folder()))
                EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos)
                    << entry.path() << " is left after the next start";
        },
        [profile](Bench& bench, const std::string& tag) {
            return ReadFile(profile(bench)).find(tag) != std::string::npos;
        },
        true,
    };
}

std::vector<Writer> Writers() {
    return {
        Registry(),
        PrivateEnvironment(),
        ModemDatabase<JexModemLineDb>("modem line database", "lines.dat", "File.Modem.VLDB", "line",
                                      13, 313, JexModemLineDb::LINE_NAME),
        ModemDatabase<JexModemServDb>("modem server database", "servers.dat", "File.Modem.VSDB",
                                      "server", 73, 56, JexModemServDb::SERVER_NAME),
        HistoryLog(),
        WizardFiles(),
    };
}

// The environment of a write killed at the `at`th `call` ("open" or
// "write") on the writer's file.
std::vector<std::string> KillAt(const Writer& writer, const std::string& call,
                                const std::string& at) {
    return {std::string("LD_PRELOAD=") + KILL_AT_CALL, "TAVRO_KILL_CALL=" + call,
            std::string("TAVRO_KILL_PATH=") + writer.file, "TAVRO_KILL_AT=" + at};
}

class WriterFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(WriterFaults, OldDataStaysWholeAndTheNextWriteWorks) {
    ChildGuard guard;
    const Fault fault = GetParam();
    for (const Writer& writer : Writers()) {
        SCOPED_TRACE(std::string(writer.name) + ", " + Name(fault));
        Bench bench(writer.folder);
        writer.prepare(bench);
        std::unique_ptr<SmallDisk> disk;
        if (fault == Fault::kFullDisk) {
            disk = std::make_unique<SmallDisk>(bench.Folder(), kDiskBytes);
            if (!disk->Why().empty()) GTEST_SKIP() << disk->Why();
        }
        writer.setUp(bench);
        if (HasFatalFailure()) return;
        const std::vector<std::string> write = writer.write(bench, "new");
        if (disk) {
            ASSERT_TRUE(disk->Fill());
            const ChildStreams run = bench.Run(write);
            // Said, with a status (never a signal); a writer that goes on
            // after a failed write need not show it in its status.
            EXPECT_NE(run.exitStatus, -1) << run.err;
            EXPECT_NE(run.err, "");
            if (!writer.goesOnAfterFailedWrite) {
                EXPECT_GT(run.exitStatus, 0) << run.out;
            }
            disk->Free();
        } else {
            const ChildStreams run = bench.Run(
                write, KillAt(writer, fault == Fault::kKilledAfterOpen ? "open" : "write", "1"));
            EXPECT_EQ(run.exitStatus, -1) << "not killed: " << run.out << run.err;
        }
        writer.expectOld(bench);
        const ChildStreams next = bench.Run(writer.write(bench, "new"));
        EXPECT_EQ(next.exitStatus, 0) << next.out << next.err;
        writer.expectNext(bench, "new");
    }
}

// The platform's state directory on a full disk: TavroService and a
// registry caller say why, with a status, and never die of a signal.
TEST(FullPlatformState, ProgramsSayWhyAndEndWithAStatus) {
    ChildGuard guard;
    Bench bench("state");
    bench.Set("TAVRO_PLATFORM_DIR=" + bench.Folder().string());
    tavro::testing::InstallTree(bench.Root() / "vantrix")
        .Directories(
            {tavro::testing::kBinDir, tavro::testing::kDataDir, tavro::testing::kServiceLogDir})
        .Program("bin/TavroService", TAVRO_SERVICE);
    SmallDisk disk(bench.Folder(), kDiskBytes);
    if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
    const std::string service = (bench.Root() / "vantrix/bin/TavroService").string();
    // The state as use leaves it: its folders, the registry and an object.
    ASSERT_EQ(bench.Run({service, "-version"}).exitStatus, 0);
    RunOk(bench, {Writer_testapp(), "reg", "old", "OLD", "1"});
    ASSERT_TRUE(disk.Fill());
    const std::vector<std::vector<std::string>> runs = {
        {service, "-i"},
        {service, "-stop"},
        {service, "-u"},
        {Writer_testapp(), "reg", "new", "NEW", "1"},
    };
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[1]);
        const ChildStreams result = bench.Run(run);
        EXPECT_GT(result.exitStatus, 0) << "-1 is a signal (or a time-out): " << result.err;
        EXPECT_NE(result.err, "");
    }
    // What needs no room on the state disk works: the revision strings, and
    // an edit of the tree's private environment file (on another disk).
    const std::vector<std::vector<std::string>> roomless = {
        {service, "-version"},
        {service, "-env", "-Name", "value"},
    };
    for (const std::vector<std::string>& run : roomless) {
        SCOPED_TRACE(run[1]);
        const ChildStreams result = bench.Run(run);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
    }
    disk.Free();
    EXPECT_EQ(bench.Run({service, "-version"}).exitStatus, 0);
    EXPECT_EQ(RegistryValue(bench, "old"), "OLD\n");
}

// Each writer killed at random file calls, round after round, each round
// followed by a write that must work: nothing a write acknowledged (its
// program ended with status 0) is lost. A few rounds here; a longer run
// sets TAVRO_KILL_ROUNDS (and TAVRO_KILL_SEED to repeat one).
TEST(WriterKills, RandomKillsLoseNothingAcknowledged) {
    ChildGuard guard;
    const char* rounds = std::getenv("TAVRO_KILL_ROUNDS");
    const int count = rounds ? std::atoi(rounds) : 3;
    const char* seeded = std::getenv("TAVRO_KILL_SEED");
    const unsigned seed =
        seeded ? static_cast<unsigned>(std::atol(seeded)) : std::random_device{}();
    SCOPED_TRACE("TAVRO_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    for (const Writer& writer : Writers()) {
        SCOPED_TRACE(writer.name);
        Bench bench(writer.folder);
        writer.prepare(bench);
        writer.setUp(bench);
        if (HasFatalFailure()) return;
        std::vector<std::string> acknowledged;
        int killed = 0;
        for (int round = 0; round < count; ++round) {
            char tag[16];
            const char* call = random() % 2 ? "open" : "write";
            // Half of them at the first such call, which every write makes.
            const std::string at = std::to_string(random() % 2 ? 1 : 2 + random() % 5);
            std::snprintf(tag, sizeof tag, "k%04d", round);
            const ChildStreams run = bench.Run(writer.write(bench, tag), KillAt(writer, call, at));
            if (run.exitStatus == 0) acknowledged.push_back(tag);
            killed += run.exitStatus == -1;
            std::snprintf(tag, sizeof tag, "a%04d", round);
            const ChildStreams next = bench.Run(writer.write(bench, tag));
            ASSERT_EQ(next.exitStatus, 0)
                << "after a kill at " << call << " " << at << ": " << next.out << next.err;
            acknowledged.push_back(tag);
        }
        if (writer.replaces) acknowledged.erase(acknowledged.begin(), acknowledged.end() - 1);
        for (const std::string& tag : acknowledged)
            EXPECT_TRUE(writer.holds(bench, tag)) << tag << " was acknowledged and is lost";
        std::printf("%s: %d rounds, %d writers killed, %zu writes acknowledged and kept\n",
                    writer.name, count, killed, acknowledged.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterFaults,
                         ::testing::Values(Fault::kKilledAfterOpen, Fault::kKilledInAWrite,
                                           Fault::kFullDisk),
                         [](const ::testing::TestParamInfo<Fault>& param) {
                             switch (param.param) {
                                 case Fault::kKilledAfterOpen: return "KilledAfterOpen";
                                 case Fault::kKilledInAWrite: return "KilledInAWrite";
                                 case Fault::kFullDisk: return "FullDisk";
                             }
                             return "";
                         });

}  // namespace
