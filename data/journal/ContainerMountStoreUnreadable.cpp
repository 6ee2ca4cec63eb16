// The way out of a record that cannot be read: it is forgotten, and what it
// held is kept aside beside the journal.
#include "data/journal/ContainerMountStore.hpp"

#include "core/fs/DurableFileIO.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>

namespace moorwick {
namespace {

using StoreError = ContainerMountStoreError;
namespace pc = path_components;

// When the record was set aside, in UTC, as a name can hold it.
std::string asideStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace

std::vector<std::string> ContainerMountStore::forgetUnreadableTransfer(const UnreadableDataTransfer& expected) {
    std::vector<std::string> keptAside;
    mutate([&](Document& d) {
        keptAside.clear();
        const auto found = std::find(d.unreadableTransfers.begin(), d.unreadableTransfers.end(), expected);
        if (found == d.unreadableTransfers.end())
            throw StoreError::conflict("The migration record that cannot be read has changed");
        // Named by the stored bytes, never by what the damaged record says of
        // itself: its texts are outside input.
        const std::string stored = found->stored.serialize(plist::Format::binary);
        const std::string suffix = ".forgotten-" + asideStamp() + "-" + Sha256::toHex(Sha256::digest(stored)).substr(0, 12);
        const std::string recordAside = filePath_ + suffix;
        DurableFileIO::write(stored, recordAside);
        keptAside.push_back(recordAside);

        std::set<std::string> namedElsewhere;
        if (parsed_) namedElsewhere = parsed_->besideDigests;
        for (auto other = d.unreadableTransfers.begin(); other != d.unreadableTransfers.end(); ++other)
            if (other != found) namedElsewhere.merge(besideDigests(other->stored));
        bool renamed = false;
        for (const auto& digest : besideDigests(found->stored)) {
            // Still another record's: it stays where that one finds it.
            if (namedElsewhere.count(digest)) continue;
            const std::string from = besidePath(digest);
            const std::string to = from + suffix;
            if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) {
                if (errno == ENOENT) continue;  // nothing left there to keep
                throw StoreError::unreadable(from, lastPosixError(from));
            }
            besideSnapshots_.erase(digest);
            keptAside.push_back(to);
            renamed = true;
        }
        // On the device before the journal stops naming them: a cut must not
        // bring back a file under the name the next write clears.
        if (renamed) DurableFileIO::syncDirectory(pc::parent(filePath_));
        faultPoint("journal-forget.set-aside");
        d.unreadableTransfers.erase(found);
    });
    return keptAside;
}

}  // namespace moorwick
