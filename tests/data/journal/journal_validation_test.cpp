// The rules every journal must meet: a document that breaks one is refused
// with the first broken rule's message, and nothing about it is repaired.
#include "tests/data/journal/JournalFixture.hpp"

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Many cases below spell out /Users/tester/Library/Containers or /Volumes/External/Moorwick, the
// parents of these two paths, so that a mount, link or retained copy overlaps them. Changing
// either constant means changing those literals as well.
const std::string original = "/Users/tester/Library/Containers/com.example.notes";
const std::string destination = "/Volumes/External/Moorwick/com.example.notes";

// A transfer whose data switch is complete and whose copy is retained.
R switched() {
    R t = symlinkMigration(original, destination);
    t.phase = R::Phase::awaitingUserVerification;
    // The 301 given here is also the root inode of the baseline two lines down, so the recorded
    // identity and the snapshot describe the same copied folder.
    t.destinationIdentity = identity(301, volumeX);
    t.backupIdentity = identity(100);
    t.baseline = snapshotBytes(501, 301);
    return t;
}

ManagedDataLinkRecord linkOf(const R& t) {
    // The destination identity is dereferenced without a test, so `t` must already have one; a
    // plain symlinkMigration() has to be given it first, as switched() does. The other fields are
    // taken from the transfer too, so link and transfer agree until a case edits one of them.
    return ManagedDataLinkRecord{t.operationID, t.sourceID, t.originalPath, t.destinationPath, *t.destinationIdentity,
                                 t.appName,     t.bundleIdentifier, t.dataDirType, t.createdAt};
}

std::optional<std::string> refusal(const ContainerMountStore& store, const Document& d) {
    try {
        // No value means the document was accepted. Only a StoreError becomes a message; another
        // kind of exception leaves this function and fails the test, so it can't pass for a
        // refusal.
        store.validateDocument(d);
    } catch (const StoreError& e) {
        return e.message();
    }
    return std::nullopt;
}

}  // namespace

// Each case edits a fresh default Document and the message is compared in full. A case therefore
// has to keep all rules checked before its own intact, or an earlier message would come back
// instead.
TEST(JournalValidation, EachBrokenRuleIsReportedWithItsMessage) {
    JournalFixture f;
    struct Case {
        const char* what;
        std::function<void(Document&)> make;
        std::optional<std::string> message;
    } cases[] = {
        {"an empty journal", [](Document&) {}, std::nullopt},
        {"a switched link migration with its link", [](Document& d) { d.transfers = {switched()}; d.managedLinks = {linkOf(switched())}; }, std::nullopt},
        {"the earliest broken rule wins",
         [](Document& d) {
             // Two rules are broken at once: the mount has schema version 2, and the two transfers
             // share an operation identifier. The mount's message must win, which pins mount
             // records being checked before transfer identities.
             auto m = mountRecord("/Users/tester/Library/Containers/m");
             m.schemaVersion = 2;
             d.mounts = {m};
             d.transfers = {switched(), switched()};
         },
         "Invalid mount record"},
        {"a retry schedule is checked before anything else",
         [](Document& d) {
             auto t = switched();
             // A count of 2 is given without a next retry time. The relative mount path below
             // would be refused too, so this message shows that the schedule is looked at before
             // the mounts.
             t.retryFailureCount = 2;
             d.schemaVersion = 11;
             d.mounts = {mountRecord("relative")};
             d.transfers = {t};
         },
         "Invalid cleanup retry schedule"},
        {"retry counters before version 11",
         [](Document& d) {
             auto t = switched();
             // Count and time form a complete pair here, as a schedule needs, so version 10 is
             // what makes it invalid.
             t.retryFailureCount = 1;
             t.nextAutomaticRetryAt = at(60);
             d.schemaVersion = 10;
             d.transfers = {t};
         },
         "Invalid cleanup retry schedule"},
        {"a count of 0 with a time",
         [](Document& d) {
             auto t = switched();
             // Version 11 admits a schedule, so the refusal comes from the pair itself: a time
             // needs a count above 0, just as a count above 0 needs a time.
             t.retryFailureCount = 0;
             t.nextAutomaticRetryAt = at(60);
             d.schemaVersion = 11;
             d.transfers = {t};
         },
         "Invalid cleanup retry schedule"},
        {"a manual pause at version 12",
         [](Document& d) {
             d.schemaVersion = 12;
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m")};
             // The pause names the path of the recorded mount exactly, which leaves the document
             // version as the reason. The next case moves to version 13 and spoils the path
             // instead, showing that a trailing slash is not trimmed before the check.
             d.manualMountPauses[volumeX] = "/Users/tester/Library/Containers/m";
         },
         "Invalid manual mount pause"},
        {"a manual pause whose path has a trailing slash",
         [](Document& d) {
             d.schemaVersion = 13;
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m")};
             d.manualMountPauses[volumeX] = "/Users/tester/Library/Containers/m/";
         },
         "Invalid manual mount pause"},
        {"an intervention under a lower-case key",
         [](Document& d) {
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m", volumeY)};
             // The mount is there and the explanation is not blank, so the letter case of the key
             // alone is refused. Together with the case two below: keys must be upper case, but
             // finding the mount for a key ignores case.
             d.remountInterventions["66666666-7777-4888-8999-aaaaaaaaaaaa"] = "需要密码";
         },
         "Invalid remount intervention"},
        {"an intervention whose explanation is blank",
         [](Document& d) {
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m", volumeY)};
             // Spaces and line breaks alone count as blank here. The recoverableReason of a
             // transfer is judged less strictly: a single space passes there, and only the empty
             // string is refused.
             d.remountInterventions[volumeY] = " \n ";
         },
         "Invalid remount intervention"},
        {"an upper-case key for a volume stored in lower case",
         [](Document& d) {
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m", "66666666-7777-4888-8999-aaaaaaaaaaaa")};
             d.remountInterventions[volumeY] = "需要密码";
         },
         std::nullopt},
        {"nested mount points",
         [](Document& d) {
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m"),
                         mountRecord("/Users/tester/Library/Containers/m/inner", volumeY)};
         },
         "Conflicting mount records"},
        {"two transfers with one identifier",
         [](Document& d) {
             // The paths of the two transfers have nothing in common, so the shared default
             // identifier is the only clash and the overlap rule can't be what answers.
             auto other = symlinkMigration("/Users/tester/Library/Containers/x", "/Volumes/External/x");
             d.transfers = {symlinkMigration(original, destination), other};
         },
         "Duplicate operation identity"},
        {"a cleanup and a transfer sharing an identifier",
         [](Document& d) {
             // The cleanup carries opA, as the transfer below does by default. Identifiers have to
             // be unique among transfers, not between a transfer and a cleanup.
             ContainerCleanupRecord c{opA, ContainerCleanupRecord::Kind::migrationBackup,
                                      mountRecord("/Users/tester/Library/Containers/m"),
                                      "/Users/tester/Library/Containers/.kept", std::nullopt, std::nullopt, std::nullopt};
             d.cleanups = {c};
             d.mounts = {mountRecord("/Users/tester/Library/Containers/m")};
             d.transfers = {symlinkMigration(original, destination)};
         },
         std::nullopt},
        {"a managed link whose destination has inode 0",
         [](Document& d) {
             auto link = linkOf(switched());
             link.destinationIdentity.inode = 0;
             d.managedLinks = {link};
         },
         "Invalid managed link identity"},
        {"a managed link inside a mounted folder",
         [](Document& d) {
             // This mount point is the parent of the link's destination, not of its original path,
             // so the overlap rule has to look at the external side of a link as well.
             d.mounts = {mountRecord("/Volumes/External/Moorwick")};
             d.managedLinks = {linkOf(switched())};
         },
         "Managed link overlaps a mount"},
        {"a transfer that follows itself",
         [](Document& d) {
             auto t = symlinkMigration(original, destination);
             t.priorOperationID = t.operationID;
             d.transfers = {t};
         },
         "Invalid transfer identity"},
        {"a path that standardizes to the root",
         [](Document& d) {
             auto t = symlinkMigration(original, destination);
             // The text is absolute and not empty, so looking at the raw string would find nothing
             // wrong. Only after resolving the two dots does it become "/".
             t.stagingPath = "/tmp/..";
             d.transfers = {t};
         },
         "Invalid transfer identity"},
        {"a deferred decision at version 9",
         [](Document& d) {
             auto t = switched();
             t.cleanupDisposition = R::CleanupDisposition::deferred;
             d.schemaVersion = 9;
             d.transfers = {t};
         },
         "Invalid retained-copy decision"},
        {"keep before the switch",
         [](Document& d) {
             auto t = switched();
             t.phase = R::Phase::verified;
             t.cleanupDisposition = R::CleanupDisposition::keep;
             // Version 10 rules out the version as the cause, unlike in the case before. What
             // remains is the phase: a verified copy has not been switched in yet, so there is no
             // retained original to decide about.
             d.schemaVersion = 10;
             d.transfers = {t};
         },
         "Invalid retained-copy decision"},
        {"a verified phase with an empty baseline",
         [](Document& d) {
             auto t = switched();
             t.phase = R::Phase::verified;
             // This stores a present but empty value, not an absent one, so a check for presence
             // alone would let it through.
             t.baseline = plist::Data{};
             d.transfers = {t};
         },
         "Verified phase requires caller-supplied baseline"},
        {"a removed copy whose baseline is still there",
         [](Document& d) {
             auto t = switched();
             t.phase = R::Phase::cleanupRequested;
             // switched() has already filled in the baseline. Setting only the removal time leaves
             // a record that says the copy is gone while its snapshot is still kept.
             t.retainedCopyRemovedAt = at(90);
             d.schemaVersion = 8;
             d.transfers = {t};
         },
         "Invalid physical-copy removal fact"},
        {"recovery without an explanation",
         [](Document& d) {
             auto t = symlinkMigration(original, destination);
             t.phase = R::Phase::needsRecovery;
             t.recoverableReason = "";
             d.transfers = {t};
         },
         "Recovery needs an explanation"},
        {"recovery explained by one space",
         [](Document& d) {
             auto t = symlinkMigration(original, destination);
             t.phase = R::Phase::needsRecovery;
             t.recoverableReason = " ";
             d.transfers = {t};
         },
         std::nullopt},
        {"deactivated candidate after the switch",
         [](Document& d) {
             auto t = mountMigration(original);
             t.phase = R::Phase::awaitingUserVerification;
             t.destinationIdentity = identity(400, volumeX);
             t.baseline = snapshotBytes();
             t.candidateActivationAttempted = false;
             d.schemaVersion = 12;
             d.transfers = {t};
         },
         "Invalid candidate activation evidence"},
        {"two unrelated transfers of one folder",
         [](Document& d) {
             d.transfers = {symlinkMigration(original, destination),
                            symlinkMigration(original, "/Volumes/Other/com.example.notes", opB)};
         },
         "Transfer paths overlap another operation"},
        {"a transfer inside a volume it does not own",
         [](Document& d) {
             d.mounts = {mountRecord("/Users/tester/Library/Containers", volumeY)};
             d.transfers = {symlinkMigration(original, destination)};
         },
         "Transfer overlaps another mount"},
        {"a transfer on a folder another operation's link holds",
         [](Document& d) {
             auto link = linkOf(switched());
             // The link is otherwise the one this folder's own migration would record. With the
             // same operation identifier the second case of the table accepts such a pair; opC
             // turns it into somebody else's link.
             link.operationID = opC;
             d.managedLinks = {link};
             d.transfers = {symlinkMigration(original, destination)};
         },
         "Transfer overlaps an indexed link"},
        {"a backup inside a legacy retained copy",
         [](Document& d) {
             // The fifth field, the Containers folder itself, is what causes the overlap, since it
             // holds the original and everything beside it. The mount path ending in /m doesn't
             // touch the transfer.
             ContainerCleanupRecord c{opC,
                                      ContainerCleanupRecord::Kind::restoredVolume,
                                      mountRecord("/Users/tester/Library/Containers/m"),
                                      "/Users/tester/Library/Containers/m",
                                      std::string("/Users/tester/Library/Containers"),
                                      std::nullopt,
                                      std::nullopt};
             d.cleanups = {c};
             d.transfers = {symlinkMigration(original, destination)};
         },
         "Transfer overlaps a legacy retained copy"},
    };
    for (const auto& c : cases) {
        Document d;
        c.make(d);
        EXPECT_EQ(refusal(f.store, d), c.message) << c.what;
    }
}

TEST(JournalValidation, SnapshotsAreCheckedForTheirOwnershipAndResourceForkContracts) {
    JournalFixture f;
    auto withTop = [](const std::function<void(plist::Value&)>& edit) {
        // Pointer and length come from two separate calls, which fits only while snapshotBytes()
        // returns the same bytes each time.
        auto top = plist::Value::parse(snapshotBytes().data(), snapshotBytes().size());
        edit(top);
        std::string bytes = top.serialize(plist::Format::binary);
        return plist::Data(bytes.begin(), bytes.end());
    };
    auto shortDigest = withTop([](plist::Value& top) {
        plist::Value fork;
        fork.set("size", int64_t{4});
        // The parentheses matter: they ask for 31 bytes of value 1, where braces would list two
        // bytes, 31 and 1.
        fork.set("digest", plist::Data(31, 1));
        (*top.mutableDictionary())["entries"].mutableArray()->at(1).set("resourceFork", fork);
    });
    auto badSummary = withTop([](plist::Value& top) { top.set("ownershipCompatibility", "yes"); });
    auto attributeFork = withTop([](plist::Value& top) {
        plist::Value attributes;
        attributes.set(kResourceForkAttribute, plist::Data{1});
        (*top.mutableDictionary())["entries"].mutableArray()->at(1).set("extendedAttributes", attributes);
    });
    struct Case {
        const char* what;
        plist::Data baseline;
        std::optional<std::string> message;
    } cases[] = {
        {"a fork summary with a 31-byte digest", shortDigest, "Invalid resource fork baseline"},
        {"an ownership summary that is no summary", badSummary, "Invalid ownership compatibility baseline"},
        {"bytes that are no property list", plist::Data{'n', 'o'}, std::nullopt},
        {"a fork kept as an attribute", attributeFork, std::nullopt},
    };
    for (const auto& c : cases) {
        Document d;
        d.schemaVersion = 8;
        auto t = switched();
        t.baseline = c.baseline;
        d.transfers = {t};
        // The link is rebuilt from the edited transfer, so the baseline is all that differs
        // between cases. Bytes that can't be parsed are accepted at this point: the two contract
        // checks refuse a malformed summary, not an unreadable snapshot.
        d.managedLinks = {linkOf(t)};
        EXPECT_EQ(refusal(f.store, d), c.message) << c.what;
    }

    // A legacy restore: its root owner and identity must agree with the snapshot.
    R restore;
    restore.operationID = opB;
    restore.mode = R::Mode::mount;
    restore.direction = R::Direction::restore;
    restore.appName = "Notes";
    restore.dataDirType = "container";
    restore.originalPath = restore.activePath = restore.destinationPath = original;
    restore.backupPath = "/Users/tester/Library/Containers/.kept";
    restore.stagingPath = "/Users/tester/Library/Containers/.staging";
    // The 7 is the inode that the root entry of the snapshot must show; the rooted() calls below
    // match it or miss it on purpose.
    restore.sourceIdentity = DataPathIdentity{42, 7, std::string(volumeX)};
    restore.phase = R::Phase::needsRecovery;
    restore.recoverableReason = "中断";
    restore.legacyRootOwnership = R::Ownership{::geteuid(), ::getegid()};
    restore.legacyMountFlags = 0x200000;
    // Sets the uid and inode of the snapshot's root entry, while restoredRootOwnership is always
    // the effective user and group, the same pair as in legacyRootOwnership. A case can so break
    // one fact and leave the other intact.
    auto rooted = [&](uint32_t uid, uint64_t rootInode) {
        auto top = plist::Value::parse(snapshotBytes(uid, rootInode).data(), snapshotBytes(uid, rootInode).size());
        plist::Value owner;
        owner.set("uid", int64_t{::geteuid()});
        owner.set("gid", int64_t{::getegid()});
        top.set("restoredRootOwnership", owner);
        std::string bytes = top.serialize(plist::Format::binary);
        return plist::Data(bytes.begin(), bytes.end());
    };
    Document d;
    d.schemaVersion = 4;
    d.transfers = {restore};
    EXPECT_EQ(refusal(f.store, d), std::nullopt) << "legacy evidence without a baseline needs only a sound intent";
    restore.baseline = rooted(::geteuid(), 7);
    restore.destinationIdentity = identity(800);
    // The document holds its own copy of the record, so each change to `restore` has to be put
    // into it again before the next check.
    d.transfers = {restore};
    EXPECT_EQ(refusal(f.store, d), std::nullopt);
    restore.baseline = rooted(0, 7);
    d.transfers = {restore};
    EXPECT_EQ(refusal(f.store, d), std::nullopt) << "a root owned by the superuser passes whatever was recorded";
    // The owner is right and only the inode is off, 8 against the recorded 7.
    restore.baseline = rooted(::geteuid(), 8);
    d.transfers = {restore};
    EXPECT_EQ(refusal(f.store, d), "Legacy source-root metadata is missing or inconsistent");
    // Uid and inode both agree again, but these bytes skip the step in rooted() that adds
    // restoredRootOwnership, so the later ownership check is the one that answers.
    restore.baseline = snapshotBytes(::geteuid(), 7);
    d.transfers = {restore};
    EXPECT_EQ(refusal(f.store, d), "Legacy restored-root ownership does not match the verified baseline");
}

TEST(JournalValidation, TheBaselineCacheKeepsOnlyWhatTheJournalStillUses) {
    BaselineValidation cache;
    auto t = switched();
    for (uint32_t i = 0; i < 40; ++i) {
        // The inode runs from 1000 to 1039, so each round has different bytes and adds one entry:
        // 40 for 40 snapshots.
        t.baseline = snapshotBytes(501, 1000 + i);
        cache.hasResourceForkContract(t, std::nullopt);
    }
    EXPECT_EQ(cache.entryCount(), 40u);
    cache.boundMemory();
    EXPECT_EQ(cache.entryCount(), 0u) << "past its bound the cache is dropped whole";
    t.baseline = snapshotBytes(501, 5);
    cache.hasResourceForkContract(t, std::nullopt);
    // A second question about the same bytes gets an entry of its own, hence 2 for one snapshot.
    // The twin's question is already answered and adds none.
    cache.hasOwnershipCompatibility(t, std::nullopt);
    R twin = t;
    cache.hasResourceForkContract(twin, std::nullopt);
    EXPECT_EQ(cache.entryCount(), 2u) << "byte-identical snapshots share their entries";
    // The key to keep belongs to inode 6, while the entries came from inode 5, so neither
    // survives.
    cache.retainOnly({BaselineKey(snapshotBytes(501, 6))});
    EXPECT_EQ(cache.entryCount(), 0u);
}

TEST(JournalValidation, EachSnapshotOfARecordIsAnsweredFromItsOwnBytes) {
    auto edited = [](const std::function<void(plist::Value&)>& edit) {
        auto top = plist::Value::parse(snapshotBytes().data(), snapshotBytes().size());
        edit(top);
        std::string bytes = top.serialize(plist::Format::binary);
        return plist::Data(bytes.begin(), bytes.end());
    };
    const auto forkAsAttribute = edited([](plist::Value& top) {
        plist::Value attributes;
        attributes.set(kResourceForkAttribute, plist::Data{1});
        (*top.mutableDictionary())["entries"].mutableArray()->at(1).set("extendedAttributes", attributes);
    });
    const auto badSummary = edited([](plist::Value& top) { top.set("ownershipCompatibility", "yes"); });
    BaselineValidation cache;
    auto t = switched();
    t.baseline = snapshotBytes(501, 9);
    t.sourceBaseline = forkAsAttribute;
    EXPECT_TRUE(cache.hasResourceForkContract(t, std::nullopt)) << "the fork of the second snapshot counts";
    EXPECT_FALSE(cache.hasOwnershipCompatibility(t, std::nullopt));
    R plain = t;
    // The operation identifier stays the same as in `t`, which was just answered with true. An
    // answer remembered per record instead of per snapshot would wrongly return true here.
    plain.sourceBaseline = snapshotBytes(501, 10);
    EXPECT_FALSE(cache.hasResourceForkContract(plain, std::nullopt));
    plain.baseline = badSummary;
    // A malformed summary is reported by throwing; returning false would make it look like a
    // snapshot that simply has no summary.
    EXPECT_THROW(cache.hasOwnershipCompatibility(plain, std::nullopt), ContainerMountStoreError);

    // A copy answers as the original, whose answers stay when the copy drops its own.
    BaselineValidation copy = cache;
    EXPECT_EQ(copy.entryCount(), cache.entryCount());
    copy.clearIfNonEmpty();
    EXPECT_TRUE(cache.hasResourceForkContract(t, std::nullopt));
    EXPECT_GT(cache.entryCount(), 0u);
}
