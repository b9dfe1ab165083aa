// Stands in for the disk's sync in the file writers' tests: a power cut
// cannot be had in a test, but a writer that says "written" without its sync
// shows here. Each sync made is recorded with the size of the file it was
// made on; with answer false the disk refuses it.
#pragma once

#include <sys/stat.h>

#include <vector>

#include "platform/Paths.h"

namespace j45x::test {

struct RecordingSync final : platform::FileSync {
    bool Sync(int fd) const override {
        struct stat st {};
        synced.push_back(::fstat(fd, &st) == 0 ? st.st_size : -1);
        return answer && FileSync::Sync(fd);
    }
    bool answer = true;
    mutable std::vector<off_t> synced;
};

}  // namespace j45x::test
