#pragma once
// What the screens of a real run need of the sandbox world they run in: a
// drive plugged in, its cable pulled and plugged back, sample applications
// laid out. Whoever renders the screens inside a world with its bench (the
// screens tool, the layout test) installs it; without one, the screens of a
// real run cannot be made and are left out.
//
// The runs themselves (their task centers, journals and jobs) live as long
// as the process: `endRuns` cancels what still runs and waits for it, before
// the process ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace moorwick::screen_bench {

// A release host on loopback, as the program's releases are served: https
// with a certificate of its own, made when it starts.
struct ReleaseHost {
    std::string root;         // "https://127.0.0.1:<port>"
    std::string certificate;  // PEM
    // What it answers from now on: a JSON object of paths and answers, as
    // the update tests' release server takes them (a file, a body, a download
    // stalled after its first bytes, one cut short ...).
    std::function<void(const std::string& routes)> route;
};

// A packed release: its SHA-256 (hexadecimal) and size, as a feed announces them.
struct PackedRelease {
    std::string sha256;
    int64_t size = 0;
};

struct Bench {
    // Plugs in a new drive of `size` ("256M"), or again the pulled one of that
    // name when `size` is empty; answers its volume's mount point. Throws
    // when it cannot (a pulled drive still held by the program's files).
    std::function<std::string(const std::string& name, const std::string& size)> attach;
    // The same for a drive the program may eject: a whole physical disk
    // connected from outside, as the Finder ejects it.
    std::function<std::string(const std::string& name, const std::string& size)> attachPhysical;
    // A new drive of `size` formatted `format` ("exfat", "msdos", "apfs").
    std::function<std::string(const std::string& name, const std::string& size, const std::string& format)>
        attachFormatted;
    // Keeps a file at `path` (made when missing) open, as a program still
    // using a drive does; the answer closes it.
    std::function<std::function<void()>(const std::string& path)> holdOpen;
    // Starts a program of the person's (a shell's helper) that keeps `path`
    // open for writing, started again by its shell whenever it is ended; the
    // answer ends both for good.
    std::function<std::function<void()>(const std::string& path)> keepWriting;
    // Runs `step` before every write of file data this process makes, on
    // the writing thread, until the answer is called.
    std::function<std::function<void()>(std::function<void()> step)> beforeEveryWrite;
    // Pulls the drive's cable: its volume goes without an orderly unmount.
    std::function<void(const std::string& name)> pull;
    // The sample applications a drive in use holds, in "<volume>/Moorwick Library".
    std::function<void(const std::string& volume)> populateExternal;
    // A copy of the sample application `name` of /Applications in `folder`,
    // with `megabytes` of content added to it (files of 1 MB).
    std::function<void(const std::string& name, const std::string& folder, int megabytes)> copyApplication;
    // Seals the application at `path` again by the identity its seal names,
    // as its maker ships a build: a copy with content added is whole again.
    std::function<void(const std::string& path)> sealAgain;
    // A file of `kilobytes` of random content at `path` (its folder exists).
    std::function<void(const std::string& path, int kilobytes)> sampleFile;
    // A link at `path` to `target` (an application moved out before as a whole link).
    std::function<void(const std::string& path, const std::string& target)> link;
    // A new drive whose volume is encrypted with `passphrase` (unlocked and mounted).
    std::function<std::string(const std::string& name, const std::string& size, const std::string& passphrase)>
        attachEncrypted;
    // Locks the encrypted volume of this UUID, as a restart or a lock from the Finder leaves it.
    std::function<void(const std::string& volumeUUID)> lockVolume;
    // Mounts the volume at `mountPoint` again read-only, as the system leaves a damaged one.
    std::function<void(const std::string& mountPoint)> remountReadOnly;
    // Files as a person or another program leaves them: `text` at `path`
    // (its folders made), a folder or file moved or copied elsewhere (across
    // drives too), the permission bits of a path changed.
    std::function<void(const std::string& path, const std::string& text)> writeFile;
    std::function<void(const std::string& from, const std::string& to)> move;
    std::function<void(const std::string& from, const std::string& to)> copy;
    std::function<void(const std::string& path, int mode)> setMode;
    // The world's sample Library laid out in the user's home folder (among
    // it WeChat's container with the accounts that logged in), once.
    std::function<void()> populateSample;
    // The program as a person installs it: the built bundle copied into the
    // user's own Applications folder (which no list of the screens shows),
    // sealed by the program's signing authority (the build's test
    // authority) as its releases are. Made once; answers its place.
    std::function<std::string()> installedProgram;
    // A newer release of that program: a copy at `version`, sealed again and
    // packed at `archive` as releases are (a zip of the bundle's folder).
    std::function<PackedRelease(const std::string& version, const std::string& archive)> packRelease;
    // A release host of its own for the process, started on first use.
    std::function<ReleaseHost()> releaseHost;
};

void install(std::optional<Bench> bench);
std::optional<Bench> installed();
// The bench a real run cannot do without; throws naming `whose` (the screens
// that need it) where none is installed.
Bench required(const char* whose);

// Registers the end of a run (its jobs cancelled and waited for).
void atEnd(std::function<void()> end);
// Ends every run registered, newest first.
void endRuns();

// Registers how a run that may hold work part-way (a move paused while it
// copies keeps the process's one portal change) is let go: ended as at the
// end, and told afresh should a screen ask for it again.
void whenLettingGo(std::function<void()> letGo);
// Lets go every such run, for a screen whose own run needs what they hold.
void letGoRuns();

}  // namespace moorwick::screen_bench
