// Stand-in for the archiving tool: `ditto -c -k --sequesterRsrc --keepParent
// <folder> <archive.zip>` writes a zip whose one top entry is the folder;
// `ditto -x -k [--noqtn] <archive.zip> <folder>` unpacks one into the folder;
// `ditto [--noqtn] <source> <destination>` copies a tree (links as links,
// modes kept). Nothing here carries a quarantine attribute, so --noqtn has
// nothing to leave out.
// Files here carry no resource forks, so the sequestered metadata folder the
// platform's tool adds for them is never needed; the option is accepted as
// the program passes it.
#include "ArchiveExtraction.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: ditto -c -k --sequesterRsrc --keepParent <source folder> <destination.zip>\n"
                 "       ditto -x -k [--noqtn] <archive.zip> <destination folder>\n"
                 "       ditto [--noqtn] <source> <destination>\n");
    return 1;
}

// Copies one item and, for a folder, everything below it by calling itself. The destination is the
// copy itself, not a folder to put it in: copying a to b turns a/x into b/x. The item is examined
// without following links, so a link to a folder is recreated as a link and its target is never
// walked.
bool copyTree(const std::string& source, const std::string& destination) {
    struct stat st{};
    if (::lstat(source.c_str(), &st) != 0) {
        std::perror(source.c_str());
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        const ssize_t n = ::readlink(source.c_str(), buf, sizeof buf);
        // readlink adds no terminating null, so the string is built from the returned length;
        // testing n first keeps a negative value out of the cast. The link text is kept as it
        // stands, so a relative link resolves from its new place.
        if (n < 0 || ::symlink(std::string(buf, static_cast<size_t>(n)).c_str(), destination.c_str()) != 0) {
            std::perror(destination.c_str());
            return false;
        }
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        // The folder starts out as 0700 whatever the source has, because a read-only mode such as
        // 0555 would stop its children from being created; the real mode is set after them. A
        // folder that already exists is accepted and filled.
        if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) {
            std::perror(destination.c_str());
            return false;
        }
        DIR* dir = ::opendir(source.c_str());
        if (!dir) {
            std::perror(source.c_str());
            return false;
        }
        // Names are gathered and the folder closed before going deeper, so a deep tree does not
        // hold one open folder per level.
        std::vector<std::string> children;
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
        ::closedir(dir);
        bool ok = true;
        // The call stands left of && so that it runs even after an earlier child has failed;
        // swapped, the first failure would skip all later siblings.
        for (const auto& c : children) ok = copyTree(source + "/" + c, destination + "/" + c) && ok;
        ::chmod(destination.c_str(), st.st_mode & 07777);
        return ok;
    }
    // Pipes, sockets and devices are refused before the open below, which could block on a pipe
    // that has no writer.
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "ditto: %s: unsupported file type\n", source.c_str());
        return false;
    }
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_EXCL makes an existing file a failure instead of overwriting it. The umask can take bits
    // away from the mode given here, so the full mode is set again on the open file once the data
    // is in.
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
    // A write that takes fewer bytes than were read also counts as a failure: 65536 read and 40000
    // written ends the loop with ok false.
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = ::write(out, buf, static_cast<size_t>(n)) == n;
    if (!ok) std::perror(destination.c_str());
    if (in >= 0) ::close(in);
    if (out >= 0) {
        ::fchmod(out, st.st_mode & 07777);
        ::close(out);
    }
    return ok;
}

// Wraps an archive that main creates, closes and frees. Once ok is false nothing sets it back, so
// main can check it a single time after the whole tree has been added.
struct Writer {
    archive* a = nullptr;
    bool ok = true;

    void fail(const char* what) {
        // libarchive can have no message for a failure, and a null must not reach %s.
        std::fprintf(stderr, "ditto: %s: %s\n", what, archive_error_string(a) ? archive_error_string(a) : "error");
        ok = false;
    }

    void addEntry(const std::string& name, const struct stat& st, const std::string& data, const std::string& linkTarget = {}) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_mode(e, st.st_mode);
        archive_entry_set_mtime(e, st.st_mtime, 0);
        // The size comes from the bytes actually read, not from st_size, so header and content
        // agree even if the file changed after lstat. Folders and links have no content here and
        // get 0.
        archive_entry_set_size(e, S_ISREG(st.st_mode) ? static_cast<la_int64_t>(data.size()) : 0);
        if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(e, linkTarget.c_str());
        if (archive_write_header(a, e) != ARCHIVE_OK) fail(name.c_str());
        // ok covers the whole archive, not this entry alone: after any earlier failure contents
        // are no longer written, since main deletes the result anyway.
        if (ok && S_ISREG(st.st_mode) && !data.empty() &&
            archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
            fail(name.c_str());
        archive_entry_free(e);
    }

    // path is where an item is read and name is what it is called in the archive; both grow
    // together. With /tmp/App as source, a.txt is read from /tmp/App/a.txt and stored as
    // App/a.txt.
    void addTree(const std::string& path, const std::string& name) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            std::perror(path.c_str());
            ok = false;
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            // The folder gets its own entry ahead of its children, which also preserves empty
            // folders. The trailing slash is how zip marks a folder.
            addEntry(name + "/", st, {});
            DIR* dir = ::opendir(path.c_str());
            if (!dir) {
                std::perror(path.c_str());
                ok = false;
                return;
            }
            std::vector<std::string> children;
            while (dirent* e = ::readdir(dir))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) children.push_back(e->d_name);
            ::closedir(dir);
            for (const auto& c : children) addTree(path + "/" + c, name + "/" + c);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
            addEntry(name, st, {}, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
        } else if (S_ISREG(st.st_mode)) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                std::perror(path.c_str());
                ok = false;
                return;
            }
            // The file is held in memory whole, because addEntry has to put its size in the header
            // before any data.
            std::string data;
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
            ::close(fd);
            addEntry(name, st, data);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "-x" && args[1] == "-k") {
        size_t at = 2;
        if (args[at] == "--noqtn") ++at;
        // Exactly two arguments must remain after the options: with --noqtn, at is 3 and five
        // arguments are needed; without it, at is 2 and four are needed.
        if (args.size() != at + 2) return usage();
        return moorwick::standins::extractArchive(args[at], args[at + 1], "ditto");
    }
    if (!args.empty() && args[0] != "-c") {
        size_t at = args[0] == "--noqtn" ? 1 : 0;
        if (args.size() != at + 2) return usage();
        return copyTree(args[at], args[at + 1]) ? 0 : 1;
    }
    if (args.size() != 6 || args[0] != "-c" || args[1] != "-k" || args[2] != "--sequesterRsrc" || args[3] != "--keepParent")
        return usage();
    std::string source = args[4], destination = args[5];
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    struct stat st{};
    // Checked before the archive is opened, so a missing source does not create or replace the
    // destination file.
    if (::stat(source.c_str(), &st) != 0) {
        std::perror(source.c_str());
        return 1;
    }
    // /tmp/App/ has lost its slash by now, so this yields App and not an empty name. For a name
    // without a slash, npos + 1 wraps to 0 and the whole name is kept.
    std::string top = source.substr(source.find_last_of('/') + 1);

    Writer w;
    w.a = archive_write_new();
    archive_write_set_format_zip(w.a);
    if (archive_write_open_filename(w.a, destination.c_str()) != ARCHIVE_OK) {
        w.fail(destination.c_str());
        archive_write_free(w.a);
        return 1;
    }
    w.addTree(source, top);
    // Closing writes the zip's central directory, so a failure can still appear here; ok must not
    // be judged earlier.
    if (archive_write_close(w.a) != ARCHIVE_OK) w.fail(destination.c_str());
    archive_write_free(w.a);
    if (!w.ok) {
        ::unlink(destination.c_str());
        return 1;
    }
    return 0;
}
