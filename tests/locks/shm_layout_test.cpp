// The Linux named objects as files in /dev/shm: what an outside program sees
// of them, who may open them, and what a new object makes of old contents.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/lock_support.h"
#include "platform/named_objects.h"

namespace {

using locks::MakeLockKey;
using locks::SharedLockTable;
using support::PrivateObjects;

// Builds a little-endian value from the highest byte down: the bytes E0 FF 0F 00 give 0x000FFFE0.
// The cast to unsigned char keeps a byte of 0x80 or more from sign-extending over the bytes
// already gathered. The offset is not checked, so offset + 3 must lie inside the buffer.
std::uint32_t Word(std::vector<char> const& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// The real section read as a plain file while the table holds a lock.
TEST(ShmLayout, OutsideReaderSeesTheHeaderAndTheHoldersSlot) {
    std::string const name = support::UniqueLockName("layout");
    SharedLockTable* table = SharedLockTable::Create(1);
    ASSERT_TRUE(table->TryAcquire(name.c_str()));

    // Read before the Release below, while the slot still carries the holder's ids.
    std::ifstream file(support::ObjectFile(locks::kSectionName), std::ios::binary);
    ASSERT_TRUE(file);
    std::vector<char> const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 0x100000u);
    EXPECT_EQ(Word(bytes, 0), 1u);
    EXPECT_EQ(Word(bytes, 4), 0u);
    // 0xFFFE0 is the file's 0x100000 bytes less the 32 bytes of header that the loop below steps
    // over.
    EXPECT_EQ(Word(bytes, 8), 0xFFFE0u);
    EXPECT_EQ(Word(bytes, 12), 0u);

    locks::LockKey const key = MakeLockKey(name.c_str());
    int found = 0;
    // 0x100000 / 32 is 32768 records; the first is the header, which leaves 32767 slots. The size
    // asserted above is a multiple of 32, so the last slot is read whole.
    for (std::size_t offset = 32; offset < bytes.size(); offset += 32) {
        // The key fills the second half of a slot. A slot whose first word is 0 has no holder, so
        // a matching key alone does not count.
        if (std::memcmp(&bytes[offset + 16], key.data(), 16) != 0 || Word(bytes, offset) == 0) continue;
        ++found;
        EXPECT_EQ(Word(bytes, offset), platform::GetCurrentProcessId());
        EXPECT_EQ(Word(bytes, offset + 4), platform::GetCurrentThreadId());
        EXPECT_EQ(Word(bytes, offset + 8), 1u);
        EXPECT_EQ(Word(bytes, offset + 12), 0u);
    }
    // Without this count the test would pass when no slot matched, since the checks in the loop
    // would never run.
    EXPECT_EQ(found, 1);
    table->Release(name.c_str());
    SharedLockTable::Destroy(table);
}

TEST(ShmLayout, ObjectsAreTheOwnersAlone) {
    SharedLockTable* table = SharedLockTable::Create(1);
    for (std::string const& path : {support::ObjectFile(locks::kSectionName), support::ObjectFile(locks::kMutexName)}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
    }
    SharedLockTable::Destroy(table);
}

// A file that others may open could be read and forged by them.
TEST(ShmLayout, ObjectOpenToOthersIsRefused) {
    PrivateObjects objects;
    for (std::string const& name : {objects.mutexName(), objects.sectionName()}) {
        // The umask can take bits from the mode given to open(), so the wide mode is set by fchmod
        // afterwards.
        int const fd = ::open(support::ObjectFile(name).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, 0666);
        ::close(fd);
    }
    EXPECT_EQ(platform::CreateMutexA(nullptr, true, objects.mutexName().c_str()), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(platform::CreateFileMappingA(platform::kInvalidHandle, nullptr, platform::kPageReadWrite, 0, 0x100000,
                                           objects.sectionName().c_str()),
              nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    // The table reports the refusal by raising code 1, so there is no table to destroy here.
    EXPECT_EQ(support::RaisedCode([] { SharedLockTable::Create(1); }), 1);
}

// Files that outlived every holder (a crash, for instance) hold an old
// generation; whoever opens them next gets new objects.
TEST(ShmLayout, FilesLeftByEndedHoldersMakeNewObjects) {
    PrivateObjects objects;
    // With every byte 0xFF no slot would read as free and the format word would not be 1, so old
    // contents that survived would fail both checks below.
    std::vector<char> const garbage(0x100000, static_cast<char>(0xFF));
    for (std::string const& name : {objects.mutexName(), objects.sectionName()}) {
        int const fd = ::open(support::ObjectFile(name).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
        ::close(fd);
    }
    SharedLockTable* table = SharedLockTable::Create(1);
    support::RawTable raw(objects.sectionName());
    EXPECT_EQ(raw.header().formatWord, 1u);
    // Counted before TryAcquire, which takes one of the free slots.
    EXPECT_EQ(raw.CountHeldBy(0), static_cast<int>(locks::kSlotCount));
    EXPECT_TRUE(table->TryAcquire("fresh"));
    SharedLockTable::Destroy(table);

    struct stat st {};
    ASSERT_EQ(::stat(support::ObjectFile(objects.sectionName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x100000);
}

}  // namespace
