// The station lock between real processes: a second holder is refused and told
// who holds it, and a holder that is killed gives the lock back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "CtlRunner.h"
#include "TempDir.h"
#include "platform/StationLock.h"

using j45x::platform::StationLock;

namespace j45x::test {
namespace {

// A child that takes the lock, says so on a pipe and then waits to be killed.
pid_t SpawnHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        StationLock lock;
        std::string holder;
        char ok = lock.Acquire(path, "holder-prog", false, holder) ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    (void)::read(ready[0], &ok, 1);
    ::close(ready[0]);
    return ok == 'y' ? pid : -1;
}

void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

}  // namespace

TEST(StationLock, SecondHolderIsRefusedAndToldWhoHoldsIt) {
    j45x::test::TempDir dir;
    std::string path = j45x::platform::SimulatedStationLockPath(dir.Path());
    EXPECT_EQ(path, dir.Path() + "/.station.lock");
    pid_t holderPid = SpawnHolder(path);
    ASSERT_GT(holderPid, 0);

    StationLock lock;
    std::string holder;
    EXPECT_FALSE(lock.Acquire(path, "second", false, holder));
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(holder, "holder-prog (pid " + std::to_string(holderPid) + ")");

    Kill(holderPid);  // the kernel drops the flock of a killed process
    EXPECT_TRUE(lock.Acquire(path, "second", false, holder));
    EXPECT_TRUE(lock.Held());
    EXPECT_EQ(j45x::test::ReadFileBytes(path), "second " + std::to_string(::getpid()) + "\n");
    lock.Release();
    EXPECT_FALSE(lock.Held());
}

TEST(StationLock, WaitBlocksUntilTheHolderEnds) {
    j45x::test::TempDir dir;
    std::string path = dir / "lock";
    pid_t holderPid = SpawnHolder(path);
    ASSERT_GT(holderPid, 0);
    pid_t killer = ::fork();
    if (killer == 0) {
        ::usleep(100 * 1000);
        ::kill(holderPid, SIGKILL);
        ::_exit(0);
    }
    StationLock lock;
    std::string holder;
    EXPECT_TRUE(lock.Acquire(path, "waiter", true, holder));
    int st = 0;
    ::waitpid(holderPid, &st, 0);
    ::waitpid(killer, &st, 0);
}

TEST(StationLock, UnopenableLockFileSaysWhy) {
    StationLock lock;
    std::string holder;
    EXPECT_FALSE(lock.Acquire("/nonexistent-folder/x.lock", "p", false, holder));
    EXPECT_NE(holder.find("/nonexistent-folder/x.lock"), std::string::npos);
}

TEST(StationLock, HardwareLockIsOnePerMachine) {
    std::string path = j45x::platform::HardwareLockPath();
    EXPECT_TRUE(path == "/run/lock/j45x-mp-tool.lock" || path == "/tmp/j45x-mp-tool.lock");
}

// j45xctl takes the station's lock before it loads the driver: a station in
// use is refused with status 75 and the holder's name, and --wait waits.
TEST(StationLock, CommandLineRefusesAStationInUseAndWaitsWhenAsked) {
    j45x::test::ExampleStationCopy example(1000);
    std::string path = j45x::platform::SimulatedStationLockPath((example.dir / "station-state").string());
    std::filesystem::create_directories(example.dir / "station-state");
    pid_t holderPid = SpawnHolder(path);
    ASSERT_GT(holderPid, 0);
    j45x::test::CtlResult busy = j45x::test::RunCtl(example.Sim() + "list");
    EXPECT_EQ(busy.status, 75);
    EXPECT_NE(busy.err.find("holder-prog (pid " + std::to_string(holderPid) + ")"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.out, "");

    pid_t killer = ::fork();
    if (killer == 0) {
        ::usleep(200 * 1000);
        ::kill(holderPid, SIGKILL);
        ::_exit(0);
    }
    j45x::test::CtlResult waited = j45x::test::RunCtl(example.Sim() + "--wait list");
    EXPECT_EQ(waited.status, 0) << waited.err;
    int st = 0;
    ::waitpid(holderPid, &st, 0);
    ::waitpid(killer, &st, 0);
}

}  // namespace j45x::test
