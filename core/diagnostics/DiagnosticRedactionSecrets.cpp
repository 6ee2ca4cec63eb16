// The secret rules of the redaction session: credentials and query values of
// URLs, passwords quoted in messages, e-mail addresses and the user's own
// names. They apply in both modes: keeping full file names never means
// keeping a password.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"

#include "core/log/LogValueKinds.hpp"

#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/AsciiCase.hpp"

namespace moorwick {
namespace {

const IcuRegex& urlRegex() {
    // The last character excludes punctuation that ends the sentence around the URL.
    static const IcuRegex r(R"((?i)\b([a-z][a-z0-9+.\-]*)://([^\s"'<>]*[^\s"'<>)\]},.;:!?。，）；：！？]))");
    return r;
}

const IcuRegex& quotedSecretRegex() {
    static const IcuRegex r(
        R"((?i)\b(\w*(?:password|passwd|passphrase|pwd|secret|token|api[_\-]?key|access[_\-]?key|psk))(\s*[:=]\s*|\s+))"
        R"(("[^"\r\n]*"|'[^'\r\n]*'|“[^”\r\n]*”|‘[^’\r\n]*’|「[^」\r\n]*」))");
    return r;
}

const IcuRegex& plainSecretRegex() {
    static const IcuRegex r(
        R"((?i)\b(\w*(?:password|passwd|passphrase|pwd|secret|token|api[_\-]?key|access[_\-]?key|psk))(\s*[:=]\s*)([^\s"'“”‘’「」,;]+))");
    return r;
}

const IcuRegex& quotedChineseSecretRegex() {
    static const IcuRegex r(R"((密码|口令|密钥|令牌)(\s*[:：=]?\s*)("[^"\r\n]*"|“[^”\r\n]*”|「[^」\r\n]*」|'[^'\r\n]*'))");
    return r;
}

// Unquoted values after a Chinese label are taken only when they are
// printable ASCII, which a password typed on a keyboard almost always is and
// the rest of a Chinese sentence is not.
const IcuRegex& plainChineseSecretRegex() {
    static const IcuRegex r(R"((密码|口令|密钥|令牌)(\s*[:：=]\s*|\s+)([!#-&(-+\--:<-~]+))");
    return r;
}

// A command-line switch that names a secret takes the next word as its
// value ("-passphrase hunter2", "--api-key k", "-passin pass:x"); the name
// must end in the secret's word, so "--bypass" is no such switch.
const IcuRegex& secretSwitchRegex() {
    static const IcuRegex r(
        R"((?i)((?:^|\s)--?(?:\w*[\-_])?(?:password|passwd|passphrase|pass|pwd|secret|token|api[_\-]?key|access[_\-]?key|credentials?|psk)(?:in|out)?)(\s+)("[^"\r\n]*"|'[^'\r\n]*'|[^\s"']+))");
    return r;
}

// "curl -u user:password" and its long forms: the user and password together.
const IcuRegex& userSwitchRegex() {
    static const IcuRegex r(
        R"((?i)((?:^|\s)(?:-u|-U|--user|--proxy-user))(\s+)("[^"\r\n]*:[^"\r\n]*"|'[^'\r\n]*:[^'\r\n]*'|[^\s"':]*:[^\s"']+))");
    return r;
}

// HTTP credentials: the authorization header's value after its scheme, a
// bearer token anywhere, and cookies.
const IcuRegex& authorizationRegex() {
    static const IcuRegex r(
        R"((?i)\b((?:proxy-)?authorization["']?[ \t]*[:=][ \t]*["']?)((?:bearer|basic|digest|token|negotiate|ntlm|aws4-hmac-sha256)\s+)?([^\s"',;<]+))");
    return r;
}
const IcuRegex& bearerRegex() {
    static const IcuRegex r(R"((?i)\b(bearer\s+)([A-Za-z0-9\-._~+/]{8,}=*))");
    return r;
}
const IcuRegex& cookieRegex() {
    static const IcuRegex r(R"((?i)\b((?:set-)?cookie["']?[ \t]*[:=][ \t]*["']?)([^\r\n"'<]+))");
    return r;
}

// Wi-Fi: the network's name after its label, the names and passwords the
// network commands take, and a base station's hardware address.
const IcuRegex& wifiNameRegex() {
    static const IcuRegex r(
        R"((?i)\b((?:b?ssid(?:_str)?|network[ _]name|current wi-fi network|wi-?fi(?:[ _]network)?(?:[ _]name)?)["']?[ \t]*[:=][ \t]*["']?)([^\r\n"',;<]+))");
    return r;
}
const IcuRegex& quotedWifiNameRegex() {
    static const IcuRegex r(R"((?i)((?:\b(?:wi-?fi|wireless|network)|网络|无线局域网)[ \t]*)(“[^”\r\n]*”|"(?![\s:,])[^"\r\n]*"|「[^」\r\n]*」|'(?![\s:,])[^'\r\n]*'))");
    return r;
}
const IcuRegex& networkCommandRegex() {
    static const IcuRegex r(
        R"((?i)(-setairportnetwork\s+\S+\s+|-addpreferredwirelessnetworkatindex\s+\S+\s+)("[^"\r\n]*"|'[^'\r\n]*'|\S+)((?:\s+\d+\s+\S+)?)(?:(\s+)("[^"\r\n]*"|'[^'\r\n]*'|\S+))?)");
    return r;
}
const IcuRegex& hardwareAddressRegex() {
    static const IcuRegex r(R"(\b[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}\b)");
    return r;
}

// Serial numbers and the machine's hardware identifiers after their labels.
const IcuRegex& machineIdentifierRegex() {
    static const IcuRegex r(
        R"((?i)\b((?:serial[ _\-]?number(?:\s*\([^)\r\n]*\))?|serial|IOPlatformSerialNumber|hardware[ _\-]?uuid|IOPlatformUUID|platform[ _\-]?uuid|provisioning[ _\-]?udid|udid)["']?[ \t]*[:=][ \t]*["']?)([^\s"',;<]+))");
    return r;
}

const IcuRegex& emailRegex() {
    static const IcuRegex r(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b)");
    return r;
}

std::string quoted(const std::string& quotedValue) {
    // The opening and closing marks may be several bytes long (“ ” 「 」).
    auto firstLength = [](unsigned char c) { return c < 0x80 ? 1 : c >= 0xE0 ? 3 : 2; };
    size_t open = firstLength(static_cast<unsigned char>(quotedValue[0]));
    size_t close = 1;
    while (close < quotedValue.size() && (static_cast<unsigned char>(quotedValue[quotedValue.size() - close]) & 0xC0) == 0x80)
        ++close;
    return quotedValue.substr(0, open) + "<redacted-secret>" + quotedValue.substr(quotedValue.size() - close);
}

// "k=v&k2=v2": every value (or a bare piece without a key) is replaced.
std::string redactedParameters(const std::string& parameters) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t amp = parameters.find('&', start);
        std::string piece = parameters.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (auto eq = piece.find('='); eq != std::string::npos) out += piece.substr(0, eq + 1) + "<redacted>";
        else if (!piece.empty()) out += "<redacted>";
        if (amp == std::string::npos) break;
        out += "&";
        start = amp + 1;
    }
    return out;
}

bool isASCIIWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string DiagnosticRedactionSession::redactURLSecrets(const std::string& text) const {
    return urlRegex().replace(text, [](const IcuRegex::Match& m) {
        // File URLs carry paths, which the path rules handle.
        if (ascii_case::lowercased(m.group(1)) == "file") return m.text();
        std::string rest = m.group(2);
        size_t authorityEnd = rest.find_first_of("/?#");
        std::string authority = rest.substr(0, authorityEnd);
        std::string tail = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
        if (auto at = authority.rfind('@'); at != std::string::npos)
            authority = "<redacted-credentials>" + authority.substr(at);
        size_t hash = tail.find('#');
        std::string fragment = hash == std::string::npos ? std::string() : tail.substr(hash + 1);
        std::string beforeFragment = tail.substr(0, hash);
        if (auto q = beforeFragment.find('?'); q != std::string::npos)
            beforeFragment = beforeFragment.substr(0, q + 1) + redactedParameters(beforeFragment.substr(q + 1));
        if (fragment.find('=') != std::string::npos) fragment = redactedParameters(fragment);
        return m.group(1) + "://" + authority + beforeFragment + (hash == std::string::npos ? "" : "#" + fragment);
    });
}

std::string DiagnosticRedactionSession::redactQuotedSecrets(const std::string& text) {
    auto keepLabel = [](const IcuRegex::Match& m) { return m.group(1) + m.group(2) + quoted(m.group(3)); };
    auto replaceValue = [](const IcuRegex::Match& m) { return m.group(1) + m.group(2) + "<redacted-secret>"; };
    std::string out = quotedSecretRegex().replace(text, keepLabel);
    out = plainSecretRegex().replace(out, [&](const IcuRegex::Match& m) {
        // A value the quoted rule already replaced stays as it is.
        return m.group(3).rfind("<redacted", 0) == 0 ? m.text() : replaceValue(m);
    });
    out = quotedChineseSecretRegex().replace(out, keepLabel);
    return plainChineseSecretRegex().replace(out, replaceValue);
}

std::string DiagnosticRedactionSession::redactCredentialsAndMachineFacts(const std::string& text) {
    auto redacted = [](const std::string& value) { return value.rfind("<redacted", 0) == 0; };
    std::string out = secretSwitchRegex().replace(text, [&](const IcuRegex::Match& m) {
        return redacted(m.group(3)) ? m.text() : m.group(1) + m.group(2) + "<redacted-secret>";
    });
    out = userSwitchRegex().replace(out, [](const IcuRegex::Match& m) {
        return m.group(1) + m.group(2) + "<redacted-credentials>";
    });
    out = authorizationRegex().replace(out, [&](const IcuRegex::Match& m) {
        return redacted(m.group(3)) ? m.text() : m.group(1) + m.group(2) + "<redacted-secret>";
    });
    out = bearerRegex().replace(out, [](const IcuRegex::Match& m) { return m.group(1) + "<redacted-secret>"; });
    out = cookieRegex().replace(out, [&](const IcuRegex::Match& m) {
        return redacted(m.group(2)) ? m.text() : m.group(1) + "<redacted-secret>";
    });
    out = networkCommandRegex().replace(out, [](const IcuRegex::Match& m) {
        std::string replaced = m.group(1) + "<redacted-wifi>" + m.group(3);
        if (!m.group(5).empty()) replaced += m.group(4) + "<redacted-secret>";
        return replaced;
    });
    out = wifiNameRegex().replace(out, [&](const IcuRegex::Match& m) {
        return redacted(m.group(2)) ? m.text() : m.group(1) + "<redacted-wifi>";
    });
    out = quotedWifiNameRegex().replace(out, [](const IcuRegex::Match& m) {
        const std::string& name = m.group(2);
        // The opening and closing marks stay; they may be several bytes long.
        const size_t open = static_cast<unsigned char>(name[0]) < 0x80 ? 1 : 3;
        const size_t close = static_cast<unsigned char>(name.back()) < 0x80 ? 1 : 3;
        return m.group(1) + name.substr(0, open) + "<redacted-wifi>" + name.substr(name.size() - close);
    });
    out = hardwareAddressRegex().replace(out, [](const IcuRegex::Match&) { return std::string("<redacted-mac>"); });
    return machineIdentifierRegex().replace(out, [&](const IcuRegex::Match& m) {
        return redacted(m.group(2)) ? m.text() : m.group(1) + "<redacted-hardware-id>";
    });
}

std::string DiagnosticRedactionSession::redactEmailAddresses(const std::string& text) {
    if (text.find('@') == std::string::npos) return text;
    return emailRegex().replace(text, [](const IcuRegex::Match&) { return std::string("<redacted-email>"); });
}

std::string DiagnosticRedactionSession::redactPersonalNames(const std::string& text) const {
    std::string out = text;
    for (const auto& name : personalNames_) {
        // A Latin name is a word of its own ("Mark" is not inside "Markdown");
        // names in other scripts have no spaces between words to look for.
        bool wordBounded = isASCIIWordCharacter(name.front()) || isASCIIWordCharacter(name.back());
        for (size_t pos = 0; (pos = out.find(name, pos)) != std::string::npos;) {
            size_t end = pos + name.size();
            bool boundedBefore = pos == 0 || !isASCIIWordCharacter(out[pos - 1]);
            bool boundedAfter = end == out.size() || !isASCIIWordCharacter(out[end]);
            if (wordBounded && !(boundedBefore && boundedAfter)) {
                pos = end;
                continue;
            }
            out.replace(pos, name.size(), "<redacted-user>");
            pos += 15;
        }
    }
    return out;
}

bool DiagnosticRedactionSession::isSecretKey(const std::string& key) { return log_value_kind::isSecretKey(key); }

}  // namespace moorwick
