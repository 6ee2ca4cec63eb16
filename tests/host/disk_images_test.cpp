// Sparse-bundle disk images of the world as the user's own tools and a
// hostile user would handle them: the broker takes a band only as an open,
// writable regular file, a container the user crafted cannot lead it to any
// other file, and an image goes with the volume it lies on, in order or not.
#include "tests/host/HostTool.hpp"
#include "tools/host/client/BrokerClient.hpp"
#include "tools/host/client/HostError.hpp"
#include "tools/host/client/Registry.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

using namespace moorwick::host;

namespace {

// Both conditions must hold. F_OK asks only whether /dev/loop-control exists, not whether it may
// be opened, and a test that finds either missing skips instead of failing.
bool inWorld() { return world_paths::insideWorld() && ::access("/dev/loop-control", F_OK) == 0; }

// For steps that have to succeed. A non-zero status is recorded here with the command and its
// output but does not stop the test, so callers wrap the call in ASSERT_EQ(..., 0) where later
// steps depend on it.
int sh(const std::string& command) {
    SubprocessResult r = runSubprocess({"/bin/sh", "-c", command}, {});
    if (r.status != 0) ADD_FAILURE() << command << ": " << r.stderrText << r.stdoutText;
    return r.status;
}

// The counterpart of sh for commands whose failure is the expected outcome: nothing is recorded,
// and the caller judges status and output.
SubprocessResult run(const std::string& command) { return runSubprocess({"/bin/sh", "-c", command}, {}); }

// Loads the registry anew on each call, so it counts what is recorded at that moment. Drives
// attached with "disk attach" have no bundle and are left out, which is why a test's carrier drive
// does not disturb the count.
int attachedImages() {
    int n = 0;
    for (const auto& disk : Registry::load(world_paths::registryPath()).disks)
        if (disk.bundle && disk.attached) ++n;
    return n;
}

// Turns the broker's answer into text so that a failed comparison prints the code that came
// instead. Only HostError is caught; another exception fails the test. The descriptor stays the
// caller's to close, and -1 sends none.
std::string refusalOf(const nlohmann::json& request, int fd) {
    try {
        BrokerClient().call(request, fd);
    } catch (const HostError& e) {
        return hostErrorCodeName(e.hostCode());
    }
    return "accepted";
}

// A bundle around a band made by hand from the folder `tree`.
void craft(const std::string& bundle, const std::string& tree) {
    // The band is 64M, and 64 * 1024 * 1024 = 67108864 is both the band size and the image size in
    // Info.plist, so the whole image is the single file bands/0. mkfs.ext4 -d copies `tree` as it
    // stands at this moment, so it must be complete before the call. Paths go into single quotes
    // and must hold none themselves. A failed ASSERT here returns from craft, not from the test
    // that called it.
    ASSERT_EQ(sh("mkdir -p '" + bundle + "/bands' && truncate -s 64M '" + bundle + "/bands/0' && "
                 "/usr/sbin/mkfs.ext4 -q -F -d '" + tree + "' '" + bundle + "/bands/0' && "
                 "printf '%s' '<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                 "<key>band-size</key><integer>67108864</integer>"
                 "<key>diskimage-bundle-type</key><string>com.apple.diskimage.sparsebundle</string>"
                 "<key>size</key><integer>67108864</integer></dict></plist>' > '" + bundle + "/Info.plist'"),
              0);
}

}  // namespace

// Sends the broker a series of unsuitable descriptors for a bundle that is itself good, so that
// the descriptor is the reason for each refusal, and then attaches the same bundle through hdiutil
// to show that it was attachable.
TEST(DiskImages, ABandIsTakenOnlyAsAWritableRegularFileHandedOverOpen) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    toolJson({"disk", "attach", "Bands", "--size", "256M"});
    // The path is given without its extension; the bundle appears as B.sparsebundle, the name used
    // from here on.
    ASSERT_EQ(sh("hdiutil create -size 64m -type SPARSEBUNDLE -fs APFS -volname B /Volumes/Bands/B >/dev/null"), 0);
    const std::string band = "/Volumes/Bands/B.sparsebundle/bands/0";
    // The request carries only the bundle's path. The band travels beside it as an open
    // descriptor, which is what the following calls vary.
    const nlohmann::json attach{{"verb", "attach-image"}, {"bundle", "/Volumes/Bands/B.sparsebundle"}};
    EXPECT_EQ(refusalOf(attach, -1), "invalid-request") << "no band at all";
    const int readOnly = ::open(band.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(refusalOf(attach, readOnly), "invalid-request") << "a band the caller could not write";
    ::close(readOnly);
    // A folder can be opened for reading only, so this descriptor differs from a proper band both
    // in its type and in its access mode.
    const int folder = ::open("/Volumes/Bands/B.sparsebundle", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(refusalOf(attach, folder), "invalid-request");
    ::close(folder);
    // O_PATH names the regular file without opening it for input or output: reads and writes
    // through such a descriptor fail, although its type is that of the real band.
    const int pathOnly = ::open(band.c_str(), O_PATH | O_CLOEXEC);
    EXPECT_EQ(refusalOf(attach, pathOnly), "invalid-request");
    ::close(pathOnly);
    // The write end is used because it is writable: the access mode gives no ground for refusing
    // it, only the file type does.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_EQ(refusalOf(attach, pipe[1]), "invalid-request");
    // format-image also takes a band by descriptor and must refuse the same pipe.
    EXPECT_EQ(refusalOf({{"verb", "format-image"}, {"bundle", "/x"}, {"name", "X"}}, pipe[1]), "invalid-request");
    ::close(pipe[0]);
    ::close(pipe[1]);
    // None of the refusals may leave a half-attached image in the registry.
    EXPECT_EQ(attachedImages(), 0);

    // The one the tool opens itself goes through; twice gives the same disk.
    ASSERT_EQ(sh("hdiutil attach -nomount /Volumes/Bands/B.sparsebundle >/dev/null"), 0);
    // The count below stays at 1 because the second attach finds the bundle attached already and
    // adds no second disk.
    ASSERT_EQ(sh("hdiutil attach -nomount /Volumes/Bands/B.sparsebundle >/dev/null"), 0);
    EXPECT_EQ(attachedImages(), 1);
    toolJson({"disk", "detach", "Bands"});
}

// For each case a folder tree is made, turned into a container by craft and attached. Each must
// end in a plain refusal within the time limit and leave no image attached.
TEST(DiskImages, AContainerTheUserCraftedCannotLeadTheBrokerToAnyOtherFile) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    toolJson({"disk", "attach", "Crafted", "--size", "512M"});
    // The same value names the image file and the manifest's entry, so the two agree and a case is
    // wrong only in the point it is about.
    const std::string uuid = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    struct Case {
        const char* name;
        // Becomes image.json in the tree; left empty, no such file is written, which lets the pipe
        // case put its own object under that name.
        std::string manifest;
        std::string volume;  // shell words making volumes/<uuid>.img in the tree
    } cases[] = {
        {"a volume image that is a link to the registry",
         R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[{"uuid":")" + uuid + R"(","name":"Evil"}]})",
         "ln -s " + std::string(world_paths::registry) + " volumes/" + uuid + ".img"},
        {"a volume image that is a folder",
         R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[{"uuid":")" + uuid + R"(","name":"Evil"}]})",
         "mkdir volumes/" + uuid + ".img"},
        {"a volume named by a path", R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[{"uuid":"../../x","name":"Evil"}]})",
         "true"},
        {"a volume name with a slash",
         R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[{"uuid":")" + uuid + R"(","name":"a/b"}]})",
         "truncate -s 1M volumes/" + uuid + ".img"},
        {"a damaged volume list", "{not json", "true"},
        {"no volume list", "", "true"},
        // Opened, a pipe would hold the broker until a writer came.
        {"a volume list that is a pipe", "", "mkfifo image.json"},
        {"a volume image that is a pipe",
         R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[{"uuid":")" + uuid + R"(","name":"Evil"}]})",
         "mkfifo volumes/" + uuid + ".img"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The number is raised only in the line after this one, so tree and bundle of a case share
        // it: tree0 goes with I0.sparsebundle.
        const std::string tree = "/Volumes/Crafted/tree" + std::to_string(n);
        const std::string bundle = "/Volumes/Crafted/I" + std::to_string(n++) + ".sparsebundle";
        // The cd makes the case's words relative to the tree, so "volumes/..." and "image.json"
        // land where the container expects them.
        std::string make = "mkdir -p '" + tree + "/volumes' && cd '" + tree + "' && " + c.volume;
        // The manifest is passed in single quotes, so its double quotes reach the file unchanged;
        // a manifest holding a single quote would break the command.
        if (!c.manifest.empty()) make += " && printf '%s' '" + c.manifest + "' > image.json";
        ASSERT_EQ(sh(make), 0) << c.name;
        craft(bundle, tree);
        // If attaching hangs, timeout ends it with status 124. That would satisfy the status check
        // alone, so the check of the error text is what tells a hang from a refusal.
        const auto attach = run("timeout 30 hdiutil attach -nomount '" + bundle + "'");
        EXPECT_NE(attach.status, 0) << c.name;
        EXPECT_NE(attach.stderrText.find("hdiutil: attach failed"), std::string::npos) << c.name << ": " << attach.stderrText;
        EXPECT_EQ(attachedImages(), 0) << c.name;
    }
    toolJson({"disk", "detach", "Crafted"});
}

// Nests two file systems: the folder `volume` becomes a 32M ext4 image, that image goes into the
// container's tree, and craft makes the 64M band from the tree. The container is well formed; only
// the entry "data" inside the volume is wrong.
TEST(DiskImages, AVolumeTheUserCraftedMountsOnlyItsOwnFolder) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    toolJson({"disk", "attach", "Linked", "--size", "1G"});
    const std::string uuid = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    // What the volume's folder "data" is in its file system: a link would
    // have the broker mount what it leads to (the machine's configuration
    // or the sandbox's own state), its owners shown as the world's.
    struct Case {
        const char* name;
        // Shell words run in the volume's folder to make the entry "data" before the file system
        // is built from it.
        std::string data;
    } cases[] = {
        {"a link to the system's configuration", "ln -s /etc data"},
        {"a link to the sandbox's state", std::string("ln -s ") + world_paths::hostState + " data"},
        {"a link to the volume's own root", "ln -s . data"},
        {"a file", "echo x > data"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string dir = "/Volumes/Linked/case" + std::to_string(n++);
        const std::string tree = dir + "/container", volume = dir + "/volume", bundle = dir + "/I.sparsebundle";
        // The order matters: mkfs.ext4 -d copies the folder once, so "data" has to exist before
        // the volume's image is made, and that image before craft copies the container's tree.
        ASSERT_EQ(sh("mkdir -p '" + tree + "/volumes' '" + volume + "' && cd '" + volume + "' && " + c.data +
                     " && truncate -s 32M '" + tree + "/volumes/" + uuid + ".img' && /usr/sbin/mkfs.ext4 -q -F -d '" +
                     volume + "' '" + tree + "/volumes/" + uuid + ".img' && printf '%s' '" +
                     R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[{"uuid":")" + uuid +
                     R"(","name":"Evil"}]})" + "' > '" + tree + "/image.json'"),
                  0)
            << c.name;
        craft(bundle, tree);
        // Attached without -nomount, unlike the cases above, because mounting the volume is the
        // step under test.
        const auto attach = run("hdiutil attach '" + bundle + "'");
        EXPECT_NE(attach.status, 0) << c.name << ": " << attach.stdoutText;
        struct stat st{};
        // The two names stand for the two places the links lead to: passwd would show up if /etc
        // were mounted here, registry.json if the sandbox's state were.
        EXPECT_NE(::stat("/Volumes/Evil/passwd", &st), 0) << c.name;
        EXPECT_NE(::stat("/Volumes/Evil/registry.json", &st), 0) << c.name;
        // The registry must agree with the file system: an image that is attached may list its
        // volume, but without a mount point. The message reads the mount point only when the check
        // fails, so an empty one is not dereferenced.
        for (const auto& disk : Registry::load(world_paths::registryPath()).disks)
            if (disk.bundle && disk.attached)
                for (const auto& v : disk.volumes) EXPECT_FALSE(v.mountPoint) << c.name << ": mounted at " << *v.mountPoint;
        // The image stays attached, its volume unmounted; it goes with its drive.
        toolJson({"disk", "detach", "Linked"});
        // No size is given because the drive exists already. It is attached again so that the next
        // case can write its files to /Volumes/Linked.
        toolJson({"disk", "attach", "Linked"});
    }
    EXPECT_EQ(attachedImages(), 0);
    toolJson({"disk", "detach", "Linked"});
}

// Takes one image through four ways of losing its carrier: a refused eject while busy, an orderly
// eject, a pulled drive and a forced unmount. The drive is attached again between them, and the
// bundle on it is used anew each time.
TEST(DiskImages, AnImageGoesWithTheVolumeItLiesOn) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    toolJson({"disk", "attach", "Carrier", "--size", "256M"});
    // The file f is read back after the eject, to show that the image's contents came through it.
    ASSERT_EQ(sh("hdiutil create -size 64m -type SPARSEBUNDLE -fs APFS -volname Inner /Volumes/Carrier/I >/dev/null && "
                 "hdiutil attach /Volumes/Carrier/I.sparsebundle >/dev/null && echo x > /Volumes/Inner/f"),
              0);
    // In use: the carrier's volume cannot be unmounted, nor the drive ejected.
    EXPECT_NE(run("diskutil unmount /Volumes/Carrier").status, 0);
    {
        // Keeps a file open on the inner volume until the end of this block. The eject further
        // down succeeds only because the stream has been closed by then.
        std::ofstream open("/Volumes/Inner/held");
        const auto eject = run("\"$MOORWICK_HOST\" disk eject Carrier");
        EXPECT_NE(eject.status, 0);
        // A refused eject must leave the image as it was rather than take it apart halfway.
        EXPECT_EQ(attachedImages(), 1) << "a busy image stops the eject";
        const auto detach = run("hdiutil detach /Volumes/Inner");
        // The exact status is compared, not merely a non-zero one, so another kind of failure does
        // not pass for a busy volume.
        EXPECT_EQ(detach.status, 16) << detach.stderrText;
    }
    // In order: the image is ejected with its drive.
    toolJson({"disk", "eject", "Carrier"});
    EXPECT_EQ(attachedImages(), 0);
    struct stat st{};
    EXPECT_NE(::stat("/Volumes/Inner", &st), 0) << "its mount point went with it";
    // Pulled, and forced off its volume: the image goes as with a pulled cable.
    toolJson({"disk", "attach", "Carrier"});
    ASSERT_EQ(sh("hdiutil attach /Volumes/Carrier/I.sparsebundle >/dev/null && test \"$(cat /Volumes/Inner/f)\" = x"), 0);
    // The image is still attached here and gets no detach of its own, so the zero below shows that
    // detaching the drive took it away.
    toolJson({"disk", "detach", "Carrier"});
    EXPECT_EQ(attachedImages(), 0);
    toolJson({"disk", "attach", "Carrier"});
    ASSERT_EQ(sh("hdiutil attach /Volumes/Carrier/I.sparsebundle >/dev/null"), 0);
    // Only the volume goes here while the drive stays attached, so the image has to follow its
    // volume and not just its drive. The drive itself is detached at the end.
    ASSERT_EQ(sh("diskutil unmount force /Volumes/Carrier >/dev/null"), 0);
    EXPECT_EQ(attachedImages(), 0);
    toolJson({"disk", "detach", "Carrier"});
}

namespace {

// The error behaviour the kernel took for the file system on `loopDevice`
// ("/dev/loopN"), from its own account of the mount's options.
std::string errorBehaviourOf(const std::optional<std::string>& loopDevice) {
    // The missing cases return text rather than failing, so the caller's EXPECT_EQ prints what was
    // found in place of the option.
    if (!loopDevice) return "no loop device";
    // Keeps what follows the last slash: "/dev/loop7" gives /proc/fs/ext4/loop7/options. If that
    // file cannot be opened, the loop ends at once and the last return answers.
    std::ifstream in("/proc/fs/ext4/" + loopDevice->substr(loopDevice->rfind('/') + 1) + "/options");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("errors=", 0) == 0) return line;
    return "no errors= in the file system's options";
}

}  // namespace

// Writes an error behaviour into the container's superblock, attaches the image and asks the
// kernel which one is in force. It also checks the flags the image's volume is mounted with.
TEST(DiskImages, TheBrokerNotTheImageSaysHowTheKernelMeetsItsErrors) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    toolJson({"disk", "attach", "Superblocks", "--size", "256M"});
    // tune2fs writes straight to the band, so it runs before the image is attached and its file
    // system is in use.
    ASSERT_EQ(sh("hdiutil create -size 64m -type SPARSEBUNDLE -fs APFS -volname Tuned /Volumes/Superblocks/T >/dev/null"
                 " && /usr/sbin/tune2fs -e remount-ro /Volumes/Superblocks/T.sparsebundle/bands/0 >/dev/null"),
              0);
    ASSERT_EQ(sh("hdiutil attach /Volumes/Superblocks/T.sparsebundle >/dev/null"), 0);
    // Counts the images examined, since the loop below would pass without checking anything if the
    // registry listed none.
    int seen = 0;
    for (const auto& disk : Registry::load(world_paths::registryPath()).disks) {
        if (!disk.bundle || !disk.attached) continue;
        ++seen;
        // The container and the volumes inside it are separate file systems on loop devices of
        // their own, so each is asked separately.
        EXPECT_EQ(errorBehaviourOf(disk.loopDevice), "errors=continue")
            << "the image's superblock chose how the kernel meets an error in its container";
        for (const auto& volume : disk.volumes) EXPECT_EQ(errorBehaviourOf(volume.loopDevice), "errors=continue");
    }
    EXPECT_EQ(seen, 1);
    // The search text has a space on both sides of the path, so a longer name such as
    // /Volumes/Tuned2 does not match.
    std::ifstream mounts("/proc/self/mountinfo");
    bool found = false;
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" /Volumes/Tuned ") != std::string::npos) {
            found = true;
            EXPECT_NE(line.find("nosuid"), std::string::npos) << line;
            // With nosuid and nodev, setuid bits and device nodes that a user puts into an image
            // have no effect once it is mounted.
            EXPECT_NE(line.find("nodev"), std::string::npos) << line;
        }
    EXPECT_TRUE(found) << "the image's volume is not mounted";
    toolJson({"disk", "detach", "Superblocks"});
}

// Each case alters an image so that it could still look usable, then asks twice: through hdiutil,
// which must fail with its usual message, and straight at the broker, whose message must give the
// reason expected for that case.
TEST(DiskImages, AnImageWithMountOptionsDamageAForeignJournalOrOneFileForManyVolumesIsRefused) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    toolJson({"disk", "attach", "Refused", "--size", "1G"});
    const std::string one = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", two = "AAAAAAAA-BBBB-4CCC-8DDD-FFFFFFFFFFFF";
    // The damage lies in a folder attaching never reads: only a check finds it.
    const std::string damageAFolder =
        "/usr/sbin/debugfs -w -R 'mkdir notes' bands/0 >/dev/null 2>&1 && "
        "block=$(/usr/sbin/debugfs -R 'bmap notes 0' bands/0 2>/dev/null) && "
        "printf '\\377\\377\\377\\377' | dd of=bands/0 bs=1 seek=$(( (block + 1) * 4096 - 4 )) conv=notrunc "
        "status=none";
    // The journal case stores 61517 as the device number: 240 * 256 + 77, the device 240:77 its
    // comment speaks of. needs_recovery marks the journal as waiting to be replayed.
    struct Case {
        const char* name;
        // Runs before the attach, with bands/0 relative to the bundle. damageAFolder overwrites
        // the last four bytes of the folder's block, counting blocks of 4096 bytes: for block 1000
        // it seeks to 1001 * 4096 - 4 = 4100092. conv=notrunc keeps dd from cutting the band off
        // there.
        std::string make;  // run in the bundle's folder once the bundle exists
        bool crafted;      // the container made by hand with two names of one volume image
        // A part of the broker's message, so that a case refused for some other reason fails.
        const char* why;   // what the refusal says
    } cases[] = {
        {"mount options stored in the superblock", "/usr/sbin/tune2fs -E mount_opts=nodelalloc bands/0 >/dev/null",
         false, "carries mount options of its own"},
        {"a directory block whose checksum is wrong", damageAFolder, false, "its file system is damaged"},
        {"two volumes that are one file", "true", true, "is shared with another name"},
        // Skipped the check once; the kernel would open device 240:77 of the machine as its journal.
        {"a journal on another device, waiting to be replayed",
         "/usr/sbin/debugfs -w -R 'ssv journal_inum 0' bands/0 >/dev/null 2>&1 && "
         "/usr/sbin/debugfs -w -R 'ssv journal_dev 61517' bands/0 >/dev/null 2>&1 && "
         "/usr/sbin/debugfs -w -R 'feature needs_recovery' bands/0 >/dev/null 2>&1",
         false, "names a journal on another device"},
        {"damage behind a journal waiting to be replayed",
         damageAFolder + " && /usr/sbin/debugfs -w -R 'feature needs_recovery' bands/0 >/dev/null 2>&1", false,
         "its file system is damaged"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string dir = "/Volumes/Refused/case" + std::to_string(n++);
        const std::string bundle = dir + "/I.sparsebundle";
        if (c.crafted) {
            const std::string tree = dir + "/container";
            // ln makes a hard link, so both names are one inode, and the manifest lists them as
            // two volumes.
            ASSERT_EQ(sh("mkdir -p '" + tree + "/volumes' && cd '" + tree + "/volumes' && truncate -s 32M " + one +
                         ".img && /usr/sbin/mkfs.ext4 -q -F " + one + ".img && ln " + one + ".img " + two +
                         ".img && printf '%s' '" + R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[)" +
                         R"({"uuid":")" + one + R"(","name":"One"},{"uuid":")" + two + R"(","name":"Two"}]})" +
                         "' > ../image.json"),
                      0);
            craft(bundle, tree);
            // Confirms that the hard link survived the copy into the container. Had mkfs.ext4
            // written two separate files, the case would no longer test sharing.
            ASSERT_EQ(sh("/usr/sbin/debugfs -R 'stat volumes/" + one + ".img' '" + bundle +
                         "/bands/0' 2>/dev/null | grep -q 'Links: 2'"),
                      0)
                << "the crafted container does not hold one file under two names";
        } else {
            ASSERT_EQ(sh("mkdir -p '" + dir + "' && hdiutil create -size 64m -type SPARSEBUNDLE -fs APFS -volname V '" +
                         dir + "/I' >/dev/null"),
                      0);
        }
        ASSERT_EQ(sh("cd '" + bundle + "' && " + c.make), 0) << c.name;
        // The limit is longer than for the crafted containers above, as here a check of the file
        // system may run before the refusal.
        const auto attach = run("timeout 120 hdiutil attach -nomount '" + bundle + "'");
        EXPECT_NE(attach.status, 0) << c.name << ": " << attach.stdoutText;
        EXPECT_NE(attach.stderrText.find("hdiutil: attach failed"), std::string::npos) << c.name << ": " << attach.stderrText;
        // The tool says only that the image was not recognized; the broker says why.
        const int band = ::open((bundle + "/bands/0").c_str(), O_RDWR | O_CLOEXEC);
        // Stays in place if the call throws nothing, so an image that was taken fails the
        // comparison below with this word in its message.
        std::string why = "accepted";
        try {
            // The same bundle is offered again with a band opened for reading and writing, so the
            // descriptor itself gives no ground for refusal.
            BrokerClient().call({{"verb", "attach-image"}, {"bundle", bundle}}, band);
        } catch (const HostError& e) {
            why = e.message();
        }
        ::close(band);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(attachedImages(), 0) << c.name;
    }
    toolJson({"disk", "detach", "Refused"});
}

namespace {

// Whether a process of the world is running e2fsck now: the broker's check.
bool checkerRuns() {
    // If /proc cannot be opened the loop does not run and the answer is false. The loop also stops
    // at the first match, since the caller needs to know soon.
    DIR* proc = ::opendir("/proc");
    bool found = false;
    while (dirent* entry = proc && !found ? ::readdir(proc) : nullptr) {
        // atoi gives 0 for names such as "self" or "..", which leaves the folders named by a
        // process number.
        if (std::atoi(entry->d_name) <= 0) continue;
        // The arguments in cmdline are separated by NUL bytes. Reading through iterators keeps
        // them in the string, and find looks past them. A process that has ended meanwhile yields
        // an empty string and no match.
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        found = line.find("e2fsck") != std::string::npos;
    }
    if (proc) ::closedir(proc);
    return found;
}

}  // namespace

// A program of the user writes its own superblock over the image's from the
// moment the broker's check begins until the image is attached: the kernel
// mounts what the broker checked, on a band of either kind of volume.
TEST(DiskImages, TheSuperblockTheKernelMountsIsTheOneTheBrokerChecked) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    // Each kind of backing gets a drive of its own, as keeping a band unchanged may work on one
    // and not on the other.
    for (const std::string backing : {"ext4", "btrfs"}) {
        const std::string disk = "Swap-" + backing, bundle = "/Volumes/" + disk + "/S.sparsebundle";
        toolJson({"disk", "attach", disk, "--size", "512M", "--backing", backing});
        // The image's own superblock with mount options of its own, its checksum made anew.
        const std::string crafted = "/Volumes/" + disk + "/crafted";
        // The options are set on a copy, so the bundle's own band remains one the broker accepts,
        // and the attach can succeed.
        ASSERT_EQ(sh("hdiutil create -size 64m -type SPARSEBUNDLE -fs APFS -volname S '/Volumes/" + disk + "/S' >/dev/null && "
                     "cp --sparse=always '" + bundle + "/bands/0' '" + crafted + "' && "
                     "/usr/sbin/tune2fs -E mount_opts=nodelalloc '" + crafted + "' >/dev/null"),
                  0);
        // An ext4 superblock is 1024 bytes long and begins 1024 bytes into the file system, hence
        // the same number as length and as offset, here and in the thread's writes.
        std::string superblock(1024, '\0');
        const int source = ::open(crafted.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::pread(source, superblock.data(), superblock.size(), 1024), 1024);
        ::close(source);
        // Opened before the attach starts, so the thread writes through a descriptor that already
        // exists when the broker takes the band.
        const int band = ::open((bundle + "/bands/0").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(band, 0);
        // The main thread sets `attached` to end the other thread; that thread sets `sawCheck`,
        // which is read only after the join.
        std::atomic<bool> attached{false}, sawCheck{false};
        std::thread attacker([&] {
            // Spins without sleeping, because the check may be short and writing has to begin
            // while it runs.
            while (!attached && !checkerRuns()) {}
            // The wait above also ends when the attach returns. `attached` is then true,
            // `sawCheck` stays false and nothing is written. Otherwise the superblock is written
            // over and over, and a write that fails is simply tried again.
            sawCheck = !attached;
            while (!attached) (void)!::pwrite(band, superblock.data(), superblock.size(), 1024);
        });
        // run returns whatever the outcome, so the thread is joined before any ASSERT can leave
        // the test; destroying a thread still joinable would end the whole program.
        const auto attach = run("hdiutil attach -nomount '" + bundle + "'");
        // Has to come before the join, or the thread would loop for ever and the join would not
        // return.
        attached = true;
        attacker.join();
        ::close(band);
        ASSERT_EQ(attach.status, 0) << backing << ": " << attach.stderrText;
        // Without this the test could pass although the thread never wrote during a check.
        EXPECT_TRUE(sawCheck) << backing << ": the check ended before the user could write";
        bool found = false;
        for (const auto& image : Registry::load(world_paths::registryPath()).disks) {
            // Picks the image by its bundle's path and passes over entries without a loop device,
            // whose options could not be looked up.
            if (!image.bundle || *image.bundle != bundle || !image.loopDevice) continue;
            found = true;
            std::ifstream in("/proc/fs/ext4/" + image.loopDevice->substr(image.loopDevice->rfind('/') + 1) + "/options");
            const std::string options((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(options.find("nodelalloc"), std::string::npos)
                << backing << ": the kernel mounted the superblock the user wrote after the check";
        }
        // Makes sure the options were looked up at all, as the loop is silent when no entry
        // matches.
        EXPECT_TRUE(found) << backing;
        toolJson({"disk", "detach", disk});
    }
    // Where nothing can keep a band from changing, no image is made or attached.
    const auto shared = run("hdiutil create -size 32m -type SPARSEBUNDLE -fs APFS -volname M /dev/shm/M");
    EXPECT_NE(shared.status, 0);
    EXPECT_NE(shared.stderrText.find("cannot keep it from changing"), std::string::npos) << shared.stderrText;
    EXPECT_EQ(attachedImages(), 0);
    // With -f, rm also succeeds if the refused create left no bundle behind.
    sh("rm -rf /dev/shm/M.sparsebundle");
}

// Goes one past each of the three limits in turn. Each part starts without images, and the drive
// "Room" stays attached throughout, so it counts as one disk and one volume in the later parts.
TEST(DiskImages, AWorldHoldsOnlySoManyDisksImagesAndVolumesAtOnce) {
    if (!inWorld()) GTEST_SKIP() << "needs a world with loop devices";
    // What docs/SANDBOX.md promises: 32 disks (images among them), 8 images, 64 volumes.
    constexpr int mostDisks = 32, mostImages = 8, mostVolumes = 64;
    toolJson({"disk", "attach", "Room", "--size", "1G"});

    // Images: the one past the most is refused, clearly, and leaves nothing attached.
    for (int i = 0; i <= mostImages; ++i)
        ASSERT_EQ(sh("hdiutil create -size 32m -type SPARSEBUNDLE -fs APFS -volname R" + std::to_string(i) +
                     " /Volumes/Room/I" + std::to_string(i) + " >/dev/null"),
                  0);
    // Nine bundles exist, I0 to I8. Numbers 0 to 7 fill the eight places, and I8 must be refused.
    for (int i = 0; i <= mostImages; ++i) {
        const std::string bundle = "/Volumes/Room/I" + std::to_string(i) + ".sparsebundle";
        const auto attach = run("hdiutil attach -nomount '" + bundle + "'");
        if (i < mostImages) {
            ASSERT_EQ(attach.status, 0) << attach.stderrText;
        } else {
            EXPECT_NE(attach.status, 0) << "image " << i + 1 << " was attached";
            EXPECT_NE(attach.stderrText.find("disk images attached, the most it may hold"), std::string::npos)
                << attach.stderrText;
        }
    }
    EXPECT_EQ(attachedImages(), mostImages);
    // The list is loaded once, so the detaches change the registry but not the entries being
    // walked through.
    for (const auto& disk : Registry::load(world_paths::registryPath()).disks)
        if (disk.bundle && disk.attached && disk.identifier) sh("hdiutil detach /dev/" + *disk.identifier + " >/dev/null");
    // Images left over here would make the next refusal come from the limit on images instead of
    // the one on volumes.
    ASSERT_EQ(attachedImages(), 0);

    // Volumes: an image listing as many volumes as a world may hold, with one
    // volume attached already, is refused before any of them takes a device.
    const std::string tree = "/Volumes/Room/many";
    std::string volumes = "mkdir -p '" + tree + "/volumes' && cd '" + tree + "/volumes'";
    std::string manifest = R"({"container":"11111111-2222-4333-8444-555555555555","volumes":[)";
    for (int i = 0; i < mostVolumes; ++i) {
        // A UUID has 36 characters and the terminating NUL makes 37, so 40 is enough. %012d fills
        // the last group: 7 gives 000000000007.
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "AAAAAAAA-BBBB-4CCC-8DDD-%012d", i);
        volumes += std::string(" && truncate -s 2M ") + uuid + ".img && /usr/sbin/mkfs.ext4 -q -F " + uuid + ".img";
        // Each entry but the first is preceded by a comma, and the UUID matches the name of the
        // image file made in the line above.
        manifest += std::string(i ? "," : "") + R"({"uuid":")" + uuid + R"(","name":"V)" + std::to_string(i) + R"("})";
    }
    manifest += "]}";
    // The shell is still in the folder "volumes", so the manifest goes one level up, to the root
    // of the container.
    ASSERT_EQ(sh(volumes + " && printf '%s' '" + manifest + "' > ../image.json"), 0);
    craft("/Volumes/Room/Many.sparsebundle", tree);
    // The 64 volumes of the image and the one on "Room" make 65, one more than the limit, while
    // the limits on images and disks are far from reached.
    const auto many = run("timeout 300 hdiutil attach -nomount /Volumes/Room/Many.sparsebundle");
    EXPECT_NE(many.status, 0) << "an image of " << mostVolumes << " volumes was attached beside another volume";
    EXPECT_NE(many.stderrText.find("the most it may hold at once"), std::string::npos) << many.stderrText;
    EXPECT_EQ(attachedImages(), 0);

    // Disks: the one past the most is refused and the world keeps those it has.
    std::vector<std::string> attached{"Room"};
    // "Room" is the first disk, so Room1 to Room31 bring the count to 32, and Room32 would be the
    // 33rd.
    for (int i = 1; i <= mostDisks; ++i) {
        const std::string name = "Room" + std::to_string(i);
        // tool hands back the status and error text, which suits this loop because its last round
        // is meant to fail.
        const ToolResult r = tool({"disk", "attach", name, "--size", "32M"});
        if (i < mostDisks) {
            ASSERT_EQ(r.status, 0) << r.err;
            // Only names that were attached are kept, so the clean-up at the end does not try to
            // detach the refused disk.
            attached.push_back(name);
        } else {
            EXPECT_NE(r.status, 0) << "disk " << i + 1 << " was attached";
            EXPECT_NE(r.err.find("disks attached, the most it may hold"), std::string::npos) << r.err;
        }
    }
    int held = 0;
    // Adds 1 for each disk that is attached and not internal; the world's internal disks do not
    // count towards the 32.
    for (const auto& disk : Registry::load(world_paths::registryPath()).disks) held += disk.attached && !disk.internal;
    EXPECT_EQ(held, mostDisks);
    for (const auto& name : attached) toolJson({"disk", "detach", name});
}
