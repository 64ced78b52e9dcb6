// A small disk for one test: a tmpfs in a mount name space of the test's own, filled at will.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tavro::testing {

// Mounts a tmpfs of `bytes` over the directory `at` (made when missing), in
// a mount name space that the calling thread and the processes it starts
// from then on have to themselves: nothing of it is seen by other processes
// of the machine, and it ends with the test's process at the latest. The
// object's end unmounts it (what was written on it goes with it).
//
// The name space takes the right to administer the machine's mounts (root,
// or a container that grants it); where it cannot be had, Why() says so
// and the test skips. A test that mounts one calls nothing that runs on
// other threads of its process against the disk: they stay outside.
class SmallDisk {
public:
    SmallDisk(std::filesystem::path at, size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when the disk is mounted; else why it could not be.
    const std::string& Why() const { return why_; }
    const std::filesystem::path& Path() const { return at_; }

    // Fills every free byte with a file of its own (".filler"); false when
    // the disk could not be filled.
    bool Fill();
    // Removes the filling: the space is there again.
    void Free();
    // Bytes still free.
    size_t FreeBytes() const;

private:
    std::filesystem::path at_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace tavro::testing
