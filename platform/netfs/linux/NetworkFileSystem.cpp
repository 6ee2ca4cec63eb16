// On Linux the kernel's SMB client mounts shares, and only the machine's root
// may ask it: the sandbox's root service mounts the share for the user, with
// the password read here from the user's keychain and handed over on the
// service's socket.
#include "platform/netfs/NetworkFileSystem.hpp"
#include "platform/portable/PercentEncoding.hpp"

#include "platform/metadata/linux/SandboxRootService.hpp"
#include "platform/portable/Error.hpp"

#include <cctype>

namespace moorwick::netfs {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Share {
    std::string host;
    std::optional<std::string> port;
    std::optional<std::string> user;
    std::string share;
};

std::optional<Share> parse(const std::string& url) {
    const std::string scheme = "smb://";
    if (lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string authority = rest.substr(0, slash);
    std::string path = rest.substr(slash + 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || path.find('/') != std::string::npos || path.find_first_of("?#") != std::string::npos)
        return std::nullopt;
    Share out;
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string user = authority.substr(0, at);
        if (user.find(':') != std::string::npos) return std::nullopt;  // no password in the address
        auto decoded = percent_encoding::decoded(user);
        if (!decoded || decoded->empty()) return std::nullopt;
        out.user = *decoded;
        authority = authority.substr(at + 1);
    }
    if (auto colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        out.port = authority.substr(colon + 1);
        authority.resize(colon);
    }
    if (authority.empty()) return std::nullopt;
    out.host = lower(authority);
    auto share = percent_encoding::decoded(path);
    if (!share) return std::nullopt;
    out.share = *share;
    return out;
}

}  // namespace

keychain::ItemQuery credentialItem(const std::string& host, const std::optional<std::string>& port,
                                   const std::string& user) {
    return {"smb://" + lower(host) + (port ? ":" + *port : std::string()), user, false};
}

int mountURLSync(const std::string& url, keychain::GenericPasswordStore& keychain) {
    const auto share = parse(url);
    if (!share) return status::badURL;
    nlohmann::json request{{"verb", "mount-share"}, {"server", share->host}, {"share", share->share}};
    if (share->port) request["port"] = *share->port;
    std::string password;
    if (share->user) {
        request["user"] = *share->user;
        // Read without interaction: a locked keychain or no item is no
        // credential, and the mount goes on to be refused by the server.
        if (keychain.copy(credentialItem(share->host, share->port, *share->user), password) == keychain::status::success)
            request["password"] = password;
    }
    sandbox_root_service::Answer answer;
    try {
        answer = sandbox_root_service::call(request);
    } catch (const Error&) {
        return status::notSupported;  // no root service: no client of its own here
    }
    request.erase("password");
    std::fill(password.begin(), password.end(), '\0');
    if (answer.ok) return status::success;
    if (answer.code == "not-supported") return status::notSupported;
    if (answer.code == "not-permitted") return status::authentication;
    if (answer.code == "invalid-request") return status::badURL;
    return status::failed;
}

}  // namespace moorwick::netfs
