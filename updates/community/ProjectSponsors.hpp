#pragma once
// The project's sponsors as the About window lists them: one JSON document
// on the documentation site, kept in a cache file after every successful
// answer (an empty list included), with the copy inside the bundle as the
// last resort; ranked by amount, then by date.
#include "updates/UpdateTransfer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace moorwick {

struct Sponsor {
    std::string name;
    std::string link;  // empty when the document has none
    double amount = 0;
    std::string date;  // year-month-day, as written
    // The link when there is one, else the name.
    const std::string& id() const { return link.empty() ? name : link; }
    // The link to open: an http or https address with a host, after trimming; none otherwise.
    std::optional<std::string> profileURL() const;
    bool operator==(const Sponsor&) const = default;
};

struct SponsorsPayload {
    std::optional<std::string> updatedAt;
    std::vector<Sponsor> sponsors;
    // Throws JSONDecodingError for a document without its list or with a value of the wrong type.
    static SponsorsPayload parse(const std::string& text);
    std::string serialized() const;
    bool operator==(const SponsorsPayload&) const = default;
};

namespace sponsor_ranking {
// Year, month and day of "2024-03-18" (hyphens, three whole numbers, no range check).
std::optional<std::tuple<int64_t, int64_t, int64_t>> parsedYMD(const std::string& text);
}  // namespace sponsor_ranking
// Largest amount first; then a readable date before none, the earlier date
// first; then the date texts; the document's order among equals.
std::vector<Sponsor> rankedBySponsorship(std::vector<Sponsor> sponsors);

class SponsorsService {
public:
    struct Options {
        std::string endpoint;
        std::optional<std::string> cachePath;     // sponsors-cache.json; none: no cache
        std::optional<std::string> bundledPath;   // the bundle's sponsors.json
        double timeout = 10;
        const UpdateSession* session = nullptr;
    };
    static Options defaults();
    explicit SponsorsService(Options options = defaults());
    const Options& options() const { return options_; }

    SponsorsPayload fetchSponsors() const;
    // The network's answer (then cached), else the cache, else the bundle's copy; none when all fail.
    std::optional<SponsorsPayload> loadSponsors() const;
    void saveSponsorsToCache(const SponsorsPayload& payload) const;

private:
    std::optional<SponsorsPayload> readDocument(const std::optional<std::string>& path) const;
    Options options_;
};

}  // namespace moorwick
