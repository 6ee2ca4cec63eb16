#pragma once
// URL texts as the share code reads them: split into their parts without
// resolving against a base, and put together again. Only RFC 3986 characters
// and well-formed percent escapes make a URL; anything else (a blank, a
// control character, a bare "%") is no URL at all.
#include <optional>
#include <string>

namespace moorwick::share_url {

struct Parts {
    std::optional<std::string> scheme;
    // Present with "//": the authority's parts.
    bool hasAuthority = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;
    std::optional<std::string> port;
    std::string path;  // as written, escapes kept
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string text() const;
};

std::optional<Parts> parse(const std::string& text);

}  // namespace moorwick::share_url
