// Linux: who shares a lock table. Each user has a table of their own, whose
// files go with their last holder, and an object in another user's way
// refuses that user alone; processes of one user in different PID
// namespaces (containers that share /dev/shm) share one table, and their
// equal ids never make one the holder of another's lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/lock_support.h"

namespace {

using locks::SharedLockTable;
using support::Ask;
using support::ObjectFile;
using support::PrivateObjects;

// The user the tests act as beside root: nobody.
constexpr unsigned kOtherUser = 65534;
constexpr char kChannelLock[] = "dma_lock.0.0";

bool Exists(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool BothFilesExist(PrivateObjects const& objects, unsigned uid) {
    return Exists(ObjectFile(objects.mutexName(), uid)) && Exists(ObjectFile(objects.sectionName(), uid));
}

bool NoFileOf(PrivateObjects const& objects, unsigned uid) {
    return !Exists(ObjectFile(objects.mutexName(), uid)) && !Exists(ObjectFile(objects.sectionName(), uid));
}

std::unique_ptr<support::ChildProcess> StartAs(std::vector<std::string> options, PrivateObjects const& objects) {
    options.push_back(objects.mutexName());
    options.push_back(objects.sectionName());
    return support::ChildProcess::Start(options);
}

std::unique_ptr<support::ChildProcess> StartAsOtherUser(PrivateObjects const& objects) {
    return StartAs({"--user", std::to_string(kOtherUser)}, objects);
}

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user or make a PID namespace"

// One user captures after the other, both ways round: neither finds the
// other's table in the way, and no file outlives the last holder.
TEST(Users, EachUserHasATableOfTheirOwnThatGoesWithItsLastHolder) {
    SKIP_UNLESS_ROOT();
    PrivateObjects objects;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SharedLockTable* table = SharedLockTable::Create(1);
        ASSERT_TRUE(table->TryAcquire(kChannelLock));
        EXPECT_TRUE(BothFilesExist(objects, 0));
        auto other = StartAsOtherUser(objects);
        ASSERT_NE(other, nullptr);
        // Another user's table is another table, as each Windows session
        // has its own: the same name is free there.
        ASSERT_EQ(Ask(*other, "create"), "ok");
        EXPECT_EQ(Ask(*other, "acquire " + std::string(kChannelLock)), "true");
        EXPECT_TRUE(BothFilesExist(objects, kOtherUser));
        table->Release(kChannelLock);
        SharedLockTable::Destroy(table);
        EXPECT_TRUE(NoFileOf(objects, 0));

        EXPECT_EQ(Ask(*other, "destroy"), "ok");
        EXPECT_TRUE(NoFileOf(objects, kOtherUser));
        other->Send("exit");
        EXPECT_EQ(other->Wait(support::kChildEndMs), 0);
    }
}

// Files in a user's way that the user does not own alone: that user's table
// is refused (code 1, the mutex neither created nor opened), the other
// user's own table works, and the refused user removes nothing.
TEST(Users, AnObjectPlantedInOneUsersWayRefusesThatUserAlone) {
    SKIP_UNLESS_ROOT();
    struct Planted {
        char const* what;
        unsigned victim;  // whose name the file takes
        unsigned owner;
        mode_t mode;
    };
    Planted const cases[] = {
        {"root's name, the other user's file", 0, kOtherUser, 0600},
        {"the other user's name, root's file", kOtherUser, 0, 0600},
        {"the other user's name, their own file open to others", kOtherUser, kOtherUser, 0666},
    };
    for (Planted const& planted : cases) {
        SCOPED_TRACE(planted.what);
        PrivateObjects objects;
        std::string const file = ObjectFile(objects.mutexName(), planted.victim);
        int const fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::fchown(fd, planted.owner, planted.owner), 0);
        ASSERT_EQ(::fchmod(fd, planted.mode), 0);
        ::close(fd);

        auto other = StartAsOtherUser(objects);
        ASSERT_NE(other, nullptr);
        bool const rootRefused = planted.victim == 0;
        EXPECT_EQ(support::RaisedCode([] { SharedLockTable::Destroy(SharedLockTable::Create(1)); }),
                  rootRefused ? 1 : 0);
        EXPECT_EQ(Ask(*other, "create"), rootRefused ? "ok" : "error 1");
        EXPECT_EQ(Ask(*other, "destroy"), "ok");
        other->Send("exit");
        EXPECT_EQ(other->Wait(support::kChildEndMs), 0);
        EXPECT_TRUE(Exists(file));
        EXPECT_TRUE(NoFileOf(objects, planted.victim == 0 ? kOtherUser : 0));
        ::unlink(file.c_str());
    }
}

// Two hosts in two PID namespaces that share /dev/shm, each the first
// process of its own: both have process id 1 and thread id 1, so the ids in
// a slot cannot tell them apart, and kill() cannot see the other. The second
// is refused the first one's channel, cannot give it back for it, and gets
// it once the first one has ended.
TEST(PidNamespaces, AHolderInAnotherNamespaceKeepsItsLockUntilItEnds) {
    SKIP_UNLESS_ROOT();
    PrivateObjects objects;
    auto first = StartAs({"--pid-namespace"}, objects);
    auto second = StartAs({"--pid-namespace"}, objects);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(Ask(*first, "ids"), "1 1");
    ASSERT_EQ(Ask(*second, "ids"), "1 1");
    std::string const lock = kChannelLock;

    ASSERT_EQ(Ask(*first, "create"), "ok");
    ASSERT_EQ(Ask(*first, "acquire " + lock), "true");
    ASSERT_EQ(Ask(*second, "create"), "ok");
    EXPECT_EQ(Ask(*second, "acquire " + lock), "false");
    EXPECT_EQ(Ask(*second, "held " + lock), "true");
    EXPECT_EQ(Ask(*second, "release " + lock), "ok");
    EXPECT_EQ(Ask(*second, "destroy"), "ok");
    ASSERT_EQ(Ask(*second, "create"), "ok");
    EXPECT_EQ(Ask(*second, "acquire " + lock), "false");
    EXPECT_EQ(Ask(*first, "acquire " + lock), "true");  // still its own

    first->Send("die");
    EXPECT_EQ(first->Wait(support::kChildEndMs), 9);
    EXPECT_EQ(Ask(*second, "acquire " + lock), "true");
    EXPECT_EQ(Ask(*second, "acquire " + lock), "true");
    EXPECT_EQ(Ask(*second, "release " + lock), "ok");
    EXPECT_EQ(Ask(*second, "held " + lock), "false");
    second->Send("exit");
    EXPECT_EQ(second->Wait(support::kChildEndMs), 0);
    EXPECT_TRUE(NoFileOf(objects, 0));
}

}  // namespace
