#pragma once
// A source tree with every kind of node and metadata the verified tree copy
// must carry over, for the tests of the copy and of what an interrupted copy
// leaves behind.
#include <string>
#include <vector>

namespace moorwick::test {

struct TreeCopyFixture {
    // Builds the tree at `root` (which must not exist yet). Nodes:
    //   data/plain.txt, data/数据 ü.txt (non-ASCII name), empty.txt,
    //   sparse.bin (8 MiB, data only in its first and last 64 KiB),
    //   hard-a and sub/hard-b (one file, two names),
    //   attrs.txt (attribute "com.example.tag" and a 3000-byte resource fork),
    //   empty-fork.txt (a resource fork of 0 bytes), nodump.txt (UF_NODUMP),
    //   acl-dir/ (named-user access and default entries), acl-dir/acl-file,
    //   pipe (a FIFO), abs-link -> /etc/hosts, rel-link -> data/plain.txt,
    //   sub/up-link -> ../data/plain.txt,
    //   modes: setuid-tool 04755, secret 0400, odd 0751, sticky/ 01777,
    //   locked/ 0500 holding inside.txt,
    //   many/s00 ... many/s09 (small files), big.bin (3 MiB of data).
    static void build(const std::string& root);

    // Relative paths of every node `build` makes (the root excluded).
    static std::vector<std::string> nodes();
};

}  // namespace moorwick::test
