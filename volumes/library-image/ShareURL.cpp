#include "volumes/library-image/ShareURL.hpp"

#include <cctype>

namespace moorwick::share_url {
namespace {

bool allowedCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(static_cast<char>(c)) != std::string::npos;
}

bool wellFormed(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!allowedCharacter(c)) return false;
        if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
            return false;
    }
    return true;
}

}  // namespace

std::optional<Parts> parse(const std::string& text) {
    if (text.empty() || !wellFormed(text)) return std::nullopt;
    Parts parts;
    std::string rest = text;
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    if (auto question = rest.find('?'); question != std::string::npos) {
        parts.query = rest.substr(question + 1);
        rest.resize(question);
    }
    // A scheme: a letter, then letters, digits, "+", "-", ".", before the first ":".
    if (auto colon = rest.find(':'); colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        bool scheme = true;
        for (size_t i = 1; i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(rest[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
        }
        if (scheme && rest.find('/') > colon) {
            parts.scheme = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        }
    }
    if (rest.compare(0, 2, "//") == 0) {
        parts.hasAuthority = true;
        rest = rest.substr(2);
        const size_t end = rest.find('/');
        std::string authority = rest.substr(0, end);
        parts.path = end == std::string::npos ? std::string() : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string::npos) {
            const std::string info = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (auto colon = info.find(':'); colon != std::string::npos) {
                parts.user = info.substr(0, colon);
                parts.password = info.substr(colon + 1);
            } else {
                parts.user = info;
            }
        }
        // A bracketed IPv6 host keeps its colons.
        size_t portColon = std::string::npos;
        if (!authority.empty() && authority[0] == '[') {
            const size_t close = authority.find(']');
            if (close == std::string::npos) return std::nullopt;
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':') return std::nullopt;
                portColon = close + 1;
            }
        } else {
            portColon = authority.find(':');
        }
        if (portColon != std::string::npos) {
            parts.port = authority.substr(portColon + 1);
            for (unsigned char c : *parts.port)
                if (!std::isdigit(c)) return std::nullopt;
            authority.resize(portColon);
        }
        parts.host = authority;
    } else {
        parts.path = rest;
    }
    return parts;
}

std::string Parts::text() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    if (hasAuthority) {
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + *port;
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace moorwick::share_url
