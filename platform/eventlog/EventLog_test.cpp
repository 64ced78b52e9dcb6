// Tests of the event log: sources, message tables and the log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/RegKey.h"
#include "platform/winevt.h"
#include "testing/support/KernelTestSupport.h"

namespace {

// Texts end in "\r\n" as message texts do; the tests expect the trailing line end dropped, inner
// ones as blanks, and %1, %2 replaced by the first and second insert.
const platform::MessageTableEntry kTable[] = {
    {100, "The %1 service was installed.\r\n"},
    {106, "The service received an unsupported request.\r\n"},
    {200, "First line\r\nsecond %2 and %1\r\n"},
};

// A log file that does not exist yet reads as no lines.
std::vector<std::string> LogLines() {
    std::ifstream in(platform::EventLogFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fields after the time stamp of a log line.
std::string Fields(const std::string& line) { return line.substr(line.find('\t') + 1); }

class EventLogTest : public ::testing::Test {
protected:
    tavro::testing::FreshState state_;

    // The table points at kTable, so it is registered for each test and cleared after, leaving no
    // pointer into this file for later tests.
    void SetUp() override { platform::RegisterMessageTable(kTable, std::size(kTable)); }
    void TearDown() override { platform::RegisterMessageTable(nullptr, 0); }

    // Registers `source` with `messageFile` as its message file.
    static void AddSource(const std::string& source, const std::string& messageFile) {
        platform::RegKey key;
        // The key path is the one under which the event log reads a source's EventMessageFile.
        ASSERT_EQ(
            key.Create("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source),
            ERROR_SUCCESS);
        ASSERT_EQ(key.SetString("EventMessageFile", messageFile, REG_EXPAND_SZ), ERROR_SUCCESS);
    }
    // An empty `strings` passes 0 strings with a possibly null pointer, which ReportEventA accepts
    // because it checks the pointer only when the count is above 0.
    static void Report(HANDLE source, WORD type, DWORD id, std::vector<const char*> strings) {
        EXPECT_TRUE(ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                                 strings.data(), nullptr));
    }
};

TEST_F(EventLogTest, EventsOfThisProgramTakeItsMessageTexts) {
    // The running executable as message file, so the source counts as this program and takes
    // kTable's texts.
    AddSource("Probe", std::filesystem::read_symlink("/proc/self/exe").string());
    HANDLE source = RegisterEventSourceA(nullptr, "Probe");
    ASSERT_NE(source, nullptr);
    Report(source, EVENTLOG_INFORMATION_TYPE, 100, {"Probe"});
    Report(source, EVENTLOG_ERROR_TYPE, 106, {});
    Report(source, EVENTLOG_WARNING_TYPE, 200, {"a", "b"});
    EXPECT_TRUE(DeregisterEventSource(source));

    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Fields(lines[0]), "Probe\tInformation\t100\tThe Probe service was installed.");
    EXPECT_EQ(Fields(lines[1]), "Probe\tError\t106\tThe service received an unsupported request.");
    // "First line\r\nsecond %2 and %1\r\n" with inserts a, b: the trailing "\r\n" goes, the inner
    // "\r" and "\n" each become a blank (hence two), and %2 comes first.
    EXPECT_EQ(Fields(lines[2]), "Probe\tWarning\t200\tFirst line  second b and a");
    // "%Y-%m-%d %H:%M:%S" fills 19 characters, so the first tab is at 19.
    EXPECT_EQ(lines[0].find('\t'), 19u) << "time stamp YYYY-MM-DD hh:mm:ss";
}

TEST_F(EventLogTest, UnknownTextsListTheInserts) {
    // A message file of another program: its texts are not known here even though kTable has id
    // 100.
    AddSource("Foreign", "/usr/bin/some-other-program");
    HANDLE foreign = RegisterEventSourceA(nullptr, "Foreign");
    HANDLE unregistered = RegisterEventSourceA(nullptr, "Unregistered");
    ASSERT_NE(foreign, nullptr);
    ASSERT_NE(unregistered, nullptr);
    Report(foreign, EVENTLOG_INFORMATION_TYPE, 100, {"x"});
    // "Unregistered" has no key, so this program's table is asked, but it has no id 5; with no
    // inserts the text has no " Inserts:" part.
    Report(unregistered, EVENTLOG_AUDIT_FAILURE, 5, {});

    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Fields(lines[0]),
              "Foreign\tInformation\t100\tNo text for event 100 of source Foreign is known "
              "here. Inserts: \"x\"");
    EXPECT_EQ(Fields(lines[1]),
              "Unregistered\tAudit Failure\t5\tNo text for event 5 of source Unregistered is "
              "known here.");
    DeregisterEventSource(foreign);
    DeregisterEventSource(unregistered);
}

// A source that names no message file (a service reporting before its
// installation, or after its removal) takes the texts of the program that
// reports; one whose message file is another program's does not.
TEST_F(EventLogTest, SourceWithoutAMessageFileTakesThisProgramsTexts) {
    struct Case {
        const char* source;
        std::function<void()> prepare;
    } const cases[] = {
        {"NoKey", [] {}},
        {"NoFile",
         [] {
             platform::RegKey key;
             ASSERT_EQ(key.Create("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                                  "NoFile"),
                       ERROR_SUCCESS);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // NoFile creates the source's key but sets no EventMessageFile value; NoKey creates
        // nothing.
        c.prepare();
        HANDLE source = RegisterEventSourceA(nullptr, c.source);
        ASSERT_NE(source, nullptr);
        Report(source, EVENTLOG_INFORMATION_TYPE, 100, {c.source});
        EXPECT_TRUE(DeregisterEventSource(source));
        // Both cases write to one log, so each looks only at the line it just added.
        EXPECT_EQ(Fields(LogLines().back()), std::string(c.source) + "\tInformation\t100\tThe " +
                                                 c.source + " service was installed.");
    }
}

TEST_F(EventLogTest, BadHandlesAndArgumentsAreRefused) {
    // Only the local machine is served: any non-empty server name is refused.
    EXPECT_EQ(RegisterEventSourceA("otherhost", "Probe"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    HANDLE source = RegisterEventSourceA(nullptr, "Probe");
    // The handle is valid, so the refusal comes from 2 strings with a null array.
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(DeregisterEventSource(source));
    // The first deregistration removed the handle, so a second finds nothing.
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A removed handle is refused before the strings are looked at.
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // None of the refused calls wrote a line.
    EXPECT_TRUE(LogLines().empty());
}

}  // namespace
