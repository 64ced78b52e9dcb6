// Limits a test puts a child process under: a folder it sees read-only, a
// cap on the threads and processes it may have.
#pragma once

#include <string>

namespace tavro::testing {

// A folder that a child sees as a read-only file system, in a private mount
// namespace of its own (a read-only bind mount of the folder on itself);
// the test and every other process still see it writable. Needs the right
// to make mount namespaces (root).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string folder);

    // Why this machine gives a child no such folder; empty when it does (a
    // child tried it).
    const std::string& Why() const { return why_; }
    // For RunChildStreams' `prepare`: makes the folder read-only for the
    // calling child and what it starts. Async-signal-safe; false when a
    // step fails.
    bool EnterInChild() const;

private:
    std::string folder_;
    std::string why_;
};

// A pids control group that holds at most `tasks` threads and processes:
// a child that enters it can start no thread or process beyond that (the
// system refuses with EAGAIN). The group goes with the object, once the
// children that entered it have ended.
class PidsLimit {
public:
    explicit PidsLimit(int tasks);
    ~PidsLimit();
    PidsLimit(const PidsLimit&) = delete;
    PidsLimit& operator=(const PidsLimit&) = delete;

    // Why this machine gives no such group; empty when it does.
    const std::string& Why() const { return why_; }
    // For RunChildStreams' `prepare`: moves the calling child into the
    // group. Async-signal-safe; false when it cannot.
    bool EnterInChild() const;
    // The file a process writes "0" into to enter the group (a program
    // another starts: a script of the test's own).
    const std::string& Procs() const { return procs_; }

private:
    std::string group_;
    std::string procs_;
    std::string why_;
};

}  // namespace tavro::testing
