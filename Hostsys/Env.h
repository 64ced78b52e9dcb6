// Env: reader and writer of the tree's private environment files.
#pragma once

#include <cstdint>
#include <string>

#include "Hostsys/Revision.h"

#define ENV_H_REVISION TAVRO_REVISION("Hostsys/Env.h", "1.4")

// A private environment file (NTPriv.env, NTRight) is a flat sequence of
// records: the text length in decimal digits, then that many bytes of
// name, "=" and value, then a line feed. Lookups scan from the start;
// changes are made in place: a removed record is overwritten with blanks of
// the same length, a record that grows is blanked and written again at the
// end. A file opened with OpenWrite is changed one edit at a time under its
// lock (the file's name with ".lock"): each edit copies the file as it is
// then, changes the copy and renames it over the file, so that editors in
// other processes or threads lose none of each other's edits. Only an
// edit writes the file; opening and closing it write nothing.
class Env : public tavro::Revisions<Env> {
public:
    // Longest record text the reader accepts (a length of 2048 or more ends
    // the scan of the file).
    static constexpr int32_t kMaxRecordText = 2047;

    Env();
    explicit Env(const std::string& name);
    // A copy has the source's file name, state and last found record, and
    // opens the file on its own when it is next used.
    Env(const Env& other);
    Env& operator=(const Env& other);
    virtual ~Env();

    void File(const std::string& name);

    // Opens the named file unless one is open: `read` true for reading
    // only (the file must exist), false to make it afresh, empty, 0600
    // (and then also readable, so that what is added can be read back).
    // Neither goes through a symbolic link. With a file already open it keeps that file, sets the
    // fail state and returns true. True when a file is open afterwards.
    bool Open(bool read);
    // Opens the named file for edits without truncating it (and makes it
    // private, 0600 at most); creates it empty when it does not exist. A
    // symbolic link in its place is refused.
    bool OpenWrite();
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // False after a failed open, seek, read or write, until the next search.
    bool Good() const { return !m_fail; }

    // The whole text ("name=value") of the record `name`, or an empty text
    // when the file holds none.
    const std::string& ReadEnvVar(const std::string& name);
    // Blanks the record `name`; the file keeps its size.
    bool DeleteEnvVar(const std::string& name);
    // Appends `text` to the value of the existing record `name`.
    bool AppendEnvVar(const std::string& name, const std::string& text);
    // Sets `name` to `value`, adding the record when it is missing.
    bool AddEnvVar(const std::string& name, const std::string& value);

    // True for a name that can be stored: not empty, not beginning with a
    // digit or white space, without "=" or a line feed.
    static bool IsValidName(const std::string& name);

    // Why the last edit could not take the edit lock, when that was why it
    // failed: the lock file's path, with the process that holds it where
    // the lock names it ("PATH (held by process N)"), or why the file in its
    // place is refused. Empty when the edit did not fail at its lock.
    const std::string& EditLockRefusal() const { return m_lockRefusal; }
    // How long an edit waits for the one that holds the lock (60 s);
    // settable so that a test of the bound is short.
    static void SetEditLockWait(int ms);

    // "<source revision> <header revision>".
    static const char* const s_pRevisionCpp;
    static const char* const s_pRevisionH;

protected:
    // Searches the file from its start for the record `name`; when found,
    // keeps its text, length and start.
    bool Find(const std::string& name);

    std::string m_fileName;

private:
    // A new empty file at the file's name, 0600, made under a temporary name
    // and renamed into place; its descriptor (read-write), or -1 with errno.
    int CreateAfresh() const;
    // The file's edit lock, held until the descriptor is closed; -1 with
    // errno set.
    int LockEdits() const;
    // Under the edit lock: an empty file at the file's name unless one is
    // there already; the file opened for reading, or -1 with errno set.
    int CreateMissing() const;
    // Runs `change` on a copy of the file as it is now, under the edit lock,
    // and renames the copy over the file when `change` wrote it and
    // succeeded. A file not opened with OpenWrite is changed directly.
    template <class Change>
    bool Edit(Change change);
    bool Delete(const std::string& name);
    bool Append(const std::string& name, const std::string& text);
    bool Add(const std::string& name, const std::string& value);
    enum class Scan { kFound, kEnd, kStopped };
    bool OpenIfClosed();
    Scan Search(const std::string& name);
    bool ReachesEnd();
    bool WriteAt(int64_t offset, const std::string& bytes);
    bool WriteAtEnd(const std::string& bytes, int64_t* offset);
    bool BlankLastRecord();
    bool BlankShadows(const std::string& name, int64_t before);
    std::string LengthDigits(int32_t length, int width) const;

    int m_fd = -1;
    // Opened by OpenWrite: every change is an Edit.
    bool m_editing = false;
    bool m_fail = false;
    // Set by a write, and by a failed write: an edit's copy is renamed over
    // the file only when it was written and no write failed.
    bool m_wrote = false;
    bool m_writeFailed = false;
    // How the last search ended: true when it reached the end of the file
    // cleanly, false when it found the record or stopped on bad data.
    bool m_scanEnded = false;
    int64_t m_lastStart = 0;
    std::string m_lastText;
    int32_t m_lastLength = 0;
    // Number of length digits of the last found record as the file has them.
    int m_lastDigits = 0;
    // Set by LockEdits when the lock is refused; see EditLockRefusal.
    mutable std::string m_lockRefusal;
};
