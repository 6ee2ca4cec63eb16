#pragma once
// Requests and downloads of the self-update over HTTP(S). Every exchange is
// bounded by its time-out from the first byte sent to the last byte
// received, whatever the server does; redirects are followed between http
// and https only; the calling task's cancellation ends a transfer at once.
// Failures are URLLoadingError with the platform's URL loading codes, and a
// cancellation is CancellationError.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct UpdateRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeout = 60;  // seconds, for the whole exchange
    // Nothing is cached here, so every request already goes to the server.
    bool reloadIgnoringCache = false;
};

struct UpdateResponse {
    bool isHTTP = false;
    long status = 0;
    std::string finalURL;  // after redirects
    std::string body;      // empty for a download
};

class UpdateSession {
public:
    struct Configuration {
        // Certificates trusted for https besides the system's (PEM); none: the system's only.
        std::optional<std::string> additionalTrustedCertificates;
        // Also those the update sources in force name, read at each request
        // (the program's session: a host's certificate trusted counts at once).
        bool trustsTheSourcesInForce = false;
    };
    UpdateSession() = default;
    explicit UpdateSession(Configuration configuration) : configuration_(std::move(configuration)) {}
    // The program's session: the system's certificates, and those the update
    // sources in force trust besides.
    static UpdateSession& shared();

    // The whole body in memory, at most `maximumBodySize` bytes (a larger body fails).
    UpdateResponse data(const UpdateRequest& request, int64_t maximumBodySize = 16 * 1024 * 1024) const;

    // Streams the body into `file` (created 0600, must not exist). `written`
    // is called with the total after each chunk and answers false to cancel
    // the transfer, which then fails with URLLoadingError(cancelled).
    UpdateResponse download(const UpdateRequest& request, const std::string& file,
                            const std::function<bool(int64_t written)>& written) const;

private:
    Configuration configuration_;
};

}  // namespace moorwick
