#pragma once
// The contributors of the program's repository as the About window lists
// them: fetched from the release host's REST list (one page of 100), kept
// in a JSON cache file after every answer that has entries, and a built-in
// list for when neither is there.
#include "updates/UpdateTransfer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct Contributor {
    std::string name;
    std::string github;  // the account handle; the entry's identity
    std::string url;     // the profile page
    std::optional<std::string> avatarURL;
    bool operator==(const Contributor&) const = default;
};

class ContributorsService {
public:
    struct Options {
        std::string endpoint;
        // contributors-cache.json in the program's Application Support folder; none: no cache.
        std::optional<std::string> cachePath;
        double timeout = 10;  // seconds for the whole request
        const UpdateSession* session = nullptr;  // none: the shared session
    };
    // The release host's list of the repository's contributors and the user's cache file.
    static Options defaults();
    explicit ContributorsService(Options options = defaults());
    const Options& options() const { return options_; }

    // Throws the transfer's error, a status error (domain "Moorwick.AboutView",
    // code = the status) or the decoding error. An empty list is an answer.
    std::vector<Contributor> fetchContributors() const;
    // The cached list; none when there is no usable file (missing, damaged, empty).
    std::optional<std::vector<Contributor>> cachedContributors() const;
    // Writes the cache atomically; an empty list is never written. A failure is logged, not thrown.
    void saveContributorsToCache(const std::vector<Contributor>& contributors) const;

    static const std::vector<Contributor>& fallbackContributors();
    // The error domain of the failed statuses of both lists.
    static constexpr const char* errorDomain = "Moorwick.AboutView";

private:
    Options options_;
};

namespace community_lists {
// The file's text when it is a regular file of at most 4 MiB; none otherwise.
std::optional<std::string> readSmallFile(const std::string& path);
// The folder made with its parents, then the text put in place in one step.
void writeAtomically(const std::string& path, const std::string& text);
}  // namespace community_lists

}  // namespace moorwick
