// The compact table of digests kept by file status: every record it gives
// back is the one last put for that file, whatever was put and erased
// around it, and a record stays near its facts' own size however many there
// are.
#include "platform/files/StatusDigestTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

using namespace moorwick;
using content_digest_memo::Digest;
using content_digest_memo::FileStamp;
using content_digest_memo::StatusDigestTable;

namespace {

FileStamp stampFor(uint64_t device, uint64_t inode, int64_t size, timespec modified, timespec changed) {
    FileStamp s;
    s.device = device;
    s.inode = inode;
    s.size = size;
    s.modificationTime = modified;
    s.changeTime = changed;
    return s;
}

Digest digestFor(uint64_t seed) {
    Digest d{};
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed >> (i % 8 * 8)) ^ static_cast<uint8_t>(i);
    return d;
}

bool sameStamp(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modificationTime.tv_sec == b.modificationTime.tv_sec &&
           a.modificationTime.tv_nsec == b.modificationTime.tv_nsec && a.changeTime.tv_sec == b.changeTime.tv_sec &&
           a.changeTime.tv_nsec == b.changeTime.tv_nsec;
}

}  // namespace

// Puts, replacements and erasures in random order over a few devices, whose
// inodes collide in the index (neighbouring numbers, the same number on
// another device): the table answers exactly as a plain map does, times
// before 1970 and at the last nanosecond of a second included, and a
// sampled smallest record is always one it holds.
TEST(StatusDigestTable, AnswersAsAPlainMapThroughPutsAndErasures) {
    StatusDigestTable table;
    std::map<std::pair<uint64_t, uint64_t>, std::pair<FileStamp, Digest>> expected;
    std::mt19937_64 random(7);
    const uint64_t devices[] = {2049, 66306, 1};
    for (int step = 0; step < 200'000; ++step) {
        const uint64_t device = devices[random() % 3];
        const uint64_t inode = 1 + random() % 20'000;
        if (random() % 4 == 0) {
            table.erase(device, inode);
            expected.erase({device, inode});
        } else {
            const timespec modified{static_cast<time_t>(random() % 4'000'000'000) - 1'000'000'000,
                                    static_cast<long>(random() % 1'000'000'000)};
            const timespec changed{static_cast<time_t>(random() % 2'000'000'000), 999'999'999};
            const FileStamp stamp = stampFor(device, inode, static_cast<int64_t>(random() % 1'000'000), modified, changed);
            const Digest digest = digestFor(random());
            ASSERT_TRUE(table.put(stamp, digest));
            expected[{device, inode}] = {stamp, digest};
        }
        if (step % 997 == 0) {
            const auto smallest = table.smallestOfSample();
            ASSERT_EQ(smallest.has_value(), !expected.empty());
            if (smallest) {
                const auto it = expected.find({smallest->device, smallest->inode});
                ASSERT_NE(it, expected.end()) << "the sample named a record the table no longer holds";
                EXPECT_EQ(it->second.first.size, smallest->size);
            }
        }
    }
    ASSERT_EQ(table.size(), expected.size());
    for (const uint64_t device : devices)
        for (uint64_t inode = 1; inode <= 20'000; ++inode) {
            const auto found = table.find(device, inode);
            const auto it = expected.find({device, inode});
            ASSERT_EQ(found.has_value(), it != expected.end()) << device << ":" << inode;
            if (!found) continue;
            EXPECT_TRUE(sameStamp(found->stamp, it->second.first)) << device << ":" << inode;
            EXPECT_EQ(found->digest, it->second.second) << device << ":" << inode;
        }
    EXPECT_FALSE(table.find(999, 1)) << "a device never put answers";
}

// A time whose nanoseconds do not fit in 64 bits is never kept (and takes
// the place of nothing kept before for the file): the record could not tell
// it from another time.
TEST(StatusDigestTable, KeepsNoTimeItCannotHoldExactly) {
    StatusDigestTable table;
    const timespec ordinary{1'700'000'000, 5};
    ASSERT_TRUE(table.put(stampFor(1, 10, 3, ordinary, ordinary), digestFor(1)));
    const timespec far{static_cast<time_t>(INT64_C(10'000'000'000)), 5};
    EXPECT_FALSE(table.put(stampFor(1, 10, 3, far, ordinary), digestFor(2)));
    EXPECT_FALSE(table.find(1, 10)) << "the file's earlier record answers for a time it could not hold";
    EXPECT_FALSE(table.put(stampFor(1, 11, 3, ordinary, far), digestFor(3)));
    EXPECT_EQ(table.size(), 0u);
}

// Both trees of a move of half a million files: every record costs under
// 96 bytes of the table's own memory (the facts take 68), and the table
// gives its memory back when it is emptied or cleared.
TEST(StatusDigestTable, ARecordStaysCompactAtAMillionFiles) {
    StatusDigestTable table;
    constexpr uint64_t kFiles = 1'000'000;
    const timespec t{1'700'000'000, 123};
    for (uint64_t i = 0; i < kFiles; ++i) ASSERT_TRUE(table.put(stampFor(2049 + i % 2, i, 4096, t, t), digestFor(i)));
    ASSERT_EQ(table.size(), kFiles);
    EXPECT_LT(table.memoryBytes() / kFiles, 96u) << table.memoryBytes() << " bytes for " << kFiles << " records";
    for (uint64_t i = 0; i < kFiles / 2; ++i) table.erase(2049 + i % 2, i);
    EXPECT_LT(table.memoryBytes(), kFiles / 2 * 96 + (size_t{4} << 20)) << "erased records' blocks were kept";
    table.clear();
    EXPECT_LT(table.memoryBytes(), 1024u);
    EXPECT_FALSE(table.find(2049, kFiles - 2));
}

// A device forgotten at once (the live tree of a finished move, beside the
// tree being removed, with the same inode numbers): none of its records
// answers, every other one answers as it was put, the memory its records
// and their part of the index took is given back, and the table takes new
// records on either device after it.
TEST(StatusDigestTable, ForgettingADeviceKeepsEveryOtherRecordAndGivesItsMemoryBack) {
    StatusDigestTable table;
    constexpr uint64_t kFiles = 200'000;
    const timespec t{1'700'000'000, 123};
    for (uint64_t i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(table.put(stampFor(2049, i, 4096, t, t), digestFor(i)));
        ASSERT_TRUE(table.put(stampFor(66306, i, 512, t, t), digestFor(i + kFiles)));
    }
    const size_t both = table.memoryBytes();
    table.eraseDevice(66306);
    table.eraseDevice(999);
    ASSERT_EQ(table.size(), kFiles);
    EXPECT_LT(table.memoryBytes(), both / 2 + (size_t{1} << 20)) << "the forgotten device's memory was kept";
    for (uint64_t i = 0; i < kFiles; ++i) {
        ASSERT_FALSE(table.find(66306, i)) << i;
        const auto found = table.find(2049, i);
        ASSERT_TRUE(found) << i;
        ASSERT_TRUE(sameStamp(found->stamp, stampFor(2049, i, 4096, t, t))) << i;
        ASSERT_EQ(found->digest, digestFor(i)) << i;
    }
    ASSERT_TRUE(table.put(stampFor(66306, 7, 1, t, t), digestFor(1)));
    ASSERT_TRUE(table.put(stampFor(2049, kFiles, 1, t, t), digestFor(2)));
    EXPECT_EQ(table.find(66306, 7)->digest, digestFor(1));
    EXPECT_EQ(table.find(2049, kFiles)->digest, digestFor(2));
    table.eraseDevice(2049);
    table.eraseDevice(66306);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_LT(table.memoryBytes(), 1024u);
}
