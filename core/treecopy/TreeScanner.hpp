#pragma once
// Recording a tree as a snapshot through directory descriptors: opening each
// child relative to its folder with its type, flags, device and mount checked,
// capturing each object only while it provably did not change, and the
// parallel readers of a data folder's files.
#include "core/fs/FileContentHasher.hpp"
#include "core/treecopy/TreeCopyBasics.hpp"
#include "core/treecopy/TreeScanSink.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/FolderDepth.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace moorwick {

class TreeScanner : public TreeCopyBasics {
public:
    // While it lives, the scans of this thread record the files' status and
    // leave their content unread (or read it, with `defers` false); the
    // setting it found is put back when it ends.
    class ContentDeferral {
    public:
        explicit ContentDeferral(bool defers);
        ~ContentDeferral();
        ContentDeferral(const ContentDeferral&) = delete;
        ContentDeferral& operator=(const ContentDeferral&) = delete;

    private:
        TaskContext& task_;
        const bool before_;
    };

    // While it lives, the scans of this thread hash a file the digest memory
    // keeps nothing for without a lease, and keep its digest nowhere: for a
    // walk no later walk of the job reads again. A file the memory knows is
    // captured as ever.
    class FirstReadingsUnkept {
    public:
        FirstReadingsUnkept();
        ~FirstReadingsUnkept();
        FirstReadingsUnkept(const FirstReadingsUnkept&) = delete;
        FirstReadingsUnkept& operator=(const FirstReadingsUnkept&) = delete;

    private:
        TaskContext& task_;
        const bool before_;
    };

    // The most folders a scan walks into, one inside the other, the root
    // being the first: each is a frame of the walk on the scanning thread's
    // stack and an open file, and a deeper tree is refused as a layout the
    // move cannot follow (unsafeLayout, naming the folder past the last)
    // before that stack runs out.
    static constexpr size_t deepestFolderLevel = folder_depth::deepestFolderLevel;

    // One regular file or named pipe met during a scan, by identity.
    struct ScannedHardlinks {
        uint64_t reportedCount = 0;  // link count the platform reported
        int64_t count = 0;           // paths of the scanned tree that lead to it
        std::string canonicalPath;   // the smallest of those paths
        bool canSeparate = true;     // every path is a regular file not named ".DS_Store"
    };

    // One regular file waiting in a parallel scan batch, opened and read by
    // one of the batch's readers.
    // What a folder's listing (or a snapshot taken of it) said of one name:
    // its inode and type (a DT_* value), a hint that an open can prove or
    // disprove.
    struct ListedNode {
        uint64_t inode = 0;
        unsigned char type = 0;  // DT_UNKNOWN

        // What a record of `kind` says its name leads to, as a listing names it.
        static ListedNode recorded(uint64_t inode, TreeCopySnapshot::Entry::Kind kind);
        // What a look at the name found.
        static ListedNode found(const NodeStatus& status);
    };

    struct ScanRead {
        std::string name;
        std::string path;
        ListedNode listed;
        Descriptor descriptor;  // set by the reader that opened it
        NodeStatus opened;      // read right after opening: the descriptor's own status
    };

    // The outcomes of one parallel batch, one slot per item: the captured
    // node, the failure, or nothing when the object turned out not to be a
    // regular file (it is then captured by the scanning thread).
    class ScanReadResults {
    public:
        using Outcome = std::variant<CapturedNode, std::exception_ptr, std::monostate>;
        explicit ScanReadResults(size_t count) : values(count) {}
        // Each slot is written by the one reader that took its item, and read
        // only after every reader of the batch has ended.
        void set(Outcome outcome, size_t index) { values[index] = std::move(outcome); }
        std::vector<std::optional<Outcome>> values;
        std::atomic<size_t> nextIndex{0};
    };

    // This object must be captured outside a parallel batch (it has a
    // resource fork, which only the scanning thread reads).
    struct SerialCaptureRequired : std::exception {
        const char* what() const noexcept override { return "serial capture required"; }
    };

    // MARK: node capture

    // `opened`: the descriptor's status read right after it was opened, when
    // the caller has it; the capture then starts from it instead of reading
    // it again (a change since then only makes the capture stricter).
    // `leased`: a digest of this file's content held under a read lease, taken
    // instead of reading while the file is still that inode with that size
    // and modification time; the caller must find the lease holding after
    // the capture, before it acts on it.
    // `openedSinceLastPause`: the caller opened `fd` by `name` in `parent`
    // after its last pause point and passed none since, so the open itself
    // proved that the name leads to it: the first attempt starts without a
    // pause point and without asking the name again (a retry still does both).
    // `underCallersLease`: the caller holds a read lease on the open file of
    // `fd` itself and finds it holding after the capture, before it acts on
    // it; content no digest answers for is then hashed straight through `fd`,
    // with no memory reading, whose lease on the same open file would end
    // the caller's as it is given back.
    // `closingStatus`: reads each attempt's closing status in place of a
    // status of `fd`, as a status of the very object `fd` is open on (or
    // throws): a caller that must find its name leading to the object right
    // after the capture reads it by that name, and needs no look of its own.
    using ClosingStatus = std::function<void(NodeStatus&)>;
    static CapturedNode captureStableNode(int fd, int parent, const std::string& name, const std::string& path,
                                          const std::optional<std::string>& hardlinkGroup, TreeCopyProfile profile,
                                          FileContentHasher* contentHasher, const NodeStatus* opened = nullptr,
                                          const content_digest_memo::LeasedDigest* leased = nullptr,
                                          bool openedSinceLastPause = false, bool underCallersLease = false,
                                          const ClosingStatus* closingStatus = nullptr);
    // A regular file the folder's listing named, captured without opening
    // it, by its status by name before and after, when the digest memory
    // answers for its content; nothing when it cannot be (the caller then
    // opens it and captures it as ever). Why that proves what the open file
    // proved is written at its definition.
    static std::optional<CapturedNode> captureUnopened(int parent, const std::string& name, const std::string& path,
                                                       const ListedNode& listed, int32_t expectedDevice);
    static Entry captureOnce(int fd, int parent, const std::string& name, const std::string& path,
                             const std::optional<std::string>& hardlinkGroup, TreeCopyProfile profile,
                             FileContentHasher* contentHasher);
    // One attempt from a status just read (`initial`); `final` is the status
    // it ended with, which it has already compared with `initial`.
    static Entry captureFrom(int fd, int parent, const std::string& name, const std::string& path,
                             const std::optional<std::string>& hardlinkGroup, TreeCopyProfile profile,
                             FileContentHasher* contentHasher, const NodeStatus& initial, NodeStatus& final,
                             const content_digest_memo::LeasedDigest* leased = nullptr,
                             bool underCallersLease = false, const ClosingStatus* closingStatus = nullptr);
    // The attribute names of one listing, which also tells whether an ACL is present.
    static std::vector<std::string> listedAttributes(int fd, const std::string& path, bool isLink, bool& hasAcl);
    static std::vector<std::string> attributeNamesOf(const std::string& list, int fd, const std::string& path);
    // The names of a raw listing (NUL-separated); nothing when one is not UTF-8.
    static std::optional<std::vector<std::string>> listedNames(const std::string& list);
    // Whether a capture records the attribute `name` among the object's own:
    // not the resource fork (recorded apart), not one the system manages,
    // not the mark of a folder the program made.
    static bool recordsAttribute(const std::string& name);
    static std::vector<std::string> extendedAttributeNames(int fd, const std::string& path);
    static std::map<std::string, TreeCopySnapshot::Bytes> extendedAttributes(int fd, const std::vector<std::string>& names,
                                                                           const std::string& path);
    static std::optional<std::string> aclText(int fd, const std::string& path);
    // Cancellation of the bound parallel batch, then the job's checkpoint.
    static void scanReadCheckpoint();

    // MARK: tree scan

    static TreeCopySnapshot scanContents(const std::string& root, const std::set<std::string>& exclusions,
                                         TreeCopyProfile profile, bool includeFinderMetadata,
                                         bool permitsExternalFileHardlinks, int expectedItems);
    // The same scan, handing every object to `sink` instead of keeping it.
    static TreeScanFacts scanInto(const std::string& root, const std::set<std::string>& exclusions,
                                  TreeCopyProfile profile, bool includeFinderMetadata,
                                  bool permitsExternalFileHardlinks, int expectedItems, TreeScanSink& sink);
    // Opens (as openNode, with `expectedDevice` and `parentMount`) and
    // captures the items of one batch of `parent` on up to `workerCount` readers.
    static std::shared_ptr<ScanReadResults> captureBatch(std::vector<ScanRead>& batch, int parent,
                                                         TreeCopyProfile profile, int workerCount,
                                                         int32_t expectedDevice, std::optional<uint64_t> parentMount);
    // Opens a child for reading its status, attributes and content without
    // following a link (a link is opened as a path).
    static Descriptor openNode(int parent, const std::string& name, std::optional<int32_t> expectedDevice);
    // The same, giving the status read from the opened descriptor; a caller
    // that knows the parent's mount passes it instead of having it read again.
    static Descriptor openNode(int parent, const std::string& name, std::optional<int32_t> expectedDevice,
                               NodeStatus& opened, std::optional<uint64_t> parentMount);
    // The same for a name the folder's listing (or snapshot) called a
    // regular file or a folder: opened at once and proven by the descriptor's own status
    // against the listing's inode and type, with the same refusals; where
    // the two differ, or the listing named another kind, it is opened as
    // openNode opens it. `beforeStatus`: called with a regular file's
    // descriptor opened on the listing's word, before its status is read
    // (not called where it is opened as openNode opens it); whatever it
    // takes on that descriptor is the caller's to give back when the
    // object proves not to be the listed one.
    static Descriptor openListedNode(int parent, const std::string& name, const ListedNode& listed,
                                     int32_t expectedDevice, NodeStatus& opened, std::optional<uint64_t> parentMount,
                                     const std::function<void(int)>* beforeStatus = nullptr);
    // Names without "." and "..", in ascending standard text order. With
    // `regularFiles`, also whether the folder's listing calls each a regular
    // file (a hint only: the object is checked when it is opened).
    static std::vector<std::string> directoryNames(int fd, std::vector<bool>* regularFiles = nullptr);
    // The same, with what the listing said of each name.
    static std::vector<std::string> directoryNames(int fd, std::vector<ListedNode>& listed);
    static void validateExcludedEntries(int parent, const std::vector<std::string>& names);
    // The open directory that holds the node at `relativePath` under `root`,
    // and the node's name there.
    static std::pair<Descriptor, std::string> openParent(const std::string& relativePath, const std::string& root);
};

}  // namespace moorwick
