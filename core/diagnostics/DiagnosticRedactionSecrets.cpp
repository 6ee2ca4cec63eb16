// The secret rules of the redaction session: credentials and query values of
// URLs, passwords after their labels in many languages and in the lines of
// configuration files, the bare tokens of well-known services, private keys,
// secrets hidden in base64, e-mail addresses and the user's own names. They
// apply in both modes: keeping full file names never means keeping a
// password. Every rule runs a second time over the text's look-alike
// skeleton, so that a label spelt with letters of another script, full-width
// letters, invisible characters or percent escapes is found too.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"

#include "core/l10n/OneLineText.hpp"
#include "core/log/LogValueKinds.hpp"

#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/Base64.hpp"
#include "platform/portable/IcuRegex.hpp"
#include "platform/portable/UnicodeText.hpp"

#include <mutex>
#include <unordered_map>

namespace moorwick {
namespace {

// The words a key or a label names a secret with, as the key of a
// configuration line, a JSON member or a command's prompt writes them. The
// label ends with the word ("db_password", "apiToken"); "pass" and "pw" only
// as a whole piece ("DB_PASS", "pw"), so that "bypass" is none.
const std::string secretLabel =
    R"((?:\w*(?:password|passwd|passphrase|passcode|pwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key|credentials?|psk)|(?:\w+[_\-])?(?:pass|pw)\b))";

// Labels of other languages, written with letters that have no case of
// interest: a word of their own, not the end of a longer one.
const std::string foreignLabel =
    R"((?:passwort|kennwort|mot de passe|mdp|contraseña|contrasena|clave|senha|parola d'ordine|wachtwoord|lösenord|losenord|passord|adgangskode|salasana|hasło|haslo|heslo|jelszó|jelszo|şifre|sifre|parolă|parola|geslo|lozinka|slaptažodis|parole|пароль|гасло|κωδικός πρόσβασης|κωδικός|סיסמה|סיסמא|كلمة المرور|كلمة السر|mật khẩu|mat khau|รหัสผ่าน|kata sandi|jeton|токен|schlüssel|clé|chave|ключ))";

// Labels of scripts written without blanks between words: found inside a
// sentence, followed perhaps by the particle that marks them ("密码是 x",
// "パスワードは x", "비밀번호는 x").
const std::string cjkLabel = R"((?:密码|密碼|口令|密钥|密鑰|令牌|金鑰|パスワード|暗証番号|トークン|비밀번호|암호|토큰))";
const std::string cjkParticle = R"((?:是|为|為|は|が|を|는|은|이|가|를)?)";

const std::string quotedValue = R"(("[^"\r\n]*"|'[^'\r\n]*'|“[^”\r\n]*”|‘[^’\r\n]*’|「[^」\r\n]*」))";
const std::string plainValue = R"(([^\s"'“”‘’「」,;，；。]+))";

// Words that follow "password" in a sentence about one rather than in front
// of one ("the password is incorrect", "password for the key").
const std::string notAValue =
    R"((?!<redacted)(?!(?:is|was|are|were|be|been|for|of|the|a|an|to|and|or|not|no|in|on|at|with|without|from|by|as|field|prompt|required|incorrect|invalid|wrong|missing|expired|changed|reset|protected|manager|dialog|entry|must|should|cannot|can|could|will|would|has|have|had|does|did|do|please|again|mismatch|policy|hint|length|strength|too|very|change|enter|entered|typed|saved|stored|set|this|that|it|if|when|then|so|but|also|only|ok|failed|accepted|rejected|needed|none|empty|here|used|given|sheet|window|box|button|file|hash|update|updated|correct|check|checked|request|requested|forgotten|forgot|expires|rules|repeat|confirm)(?![\w\-])))";

const IcuRegex& urlRegex() {
    // The last character excludes punctuation that ends the sentence around the URL.
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b([a-z][a-z0-9+.\-]*)://([^\s"'<>]*[^\s"'<>)\]},.;:!?。，）；：！？]))");
    return r;
}

// "//user:password@host" without a scheme, as mount commands write a share.
const IcuRegex& schemelessCredentialsRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?<![\w:/])//[^\s/@:"'<>]+:[^\s/@"'<>]+@)");
    return r;
}

const IcuRegex& quotedSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b()" + secretLabel + R"()(["']?\s*(?::=|=>|[:=])\s*|\s+))" + quotedValue);
    return r;
}

const IcuRegex& plainSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b()" + secretLabel + R"()(["']?\s*(?::=|=>|[:=])\s*))" + plainValue);
    return r;
}

// "password hunter2", "passphrase is hunter2": a blank, not a sign, between
// the label and its value; the words of a sentence about a password are
// not taken for one.
const IcuRegex& blankSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b(pass(?:word|phrase|code)|passwd|pwd)(\s+(?:is|was)(?:\s*[:=]\s*|\s+)|\s+))" + notAValue +
                            plainValue);
    return r;
}

// A prompt answered on its own line: "Password for alice@host: hunter2",
// "Enter passphrase for key '/x/id': hunter2".
const IcuRegex& promptSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b(pass(?:word|phrase|code))( for [^\r\n:：]{1,120}[:：]\s*))" + plainValue);
    return r;
}

const IcuRegex& foreignSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)(?<![\p{L}\p{N}])()" + foreignLabel + R"()(\s*[:：=]\s*))" + plainValue);
    return r;
}

// After a blank alone, a value is taken only when it holds a digit or a
// sign, as a password almost always does and the next word of a sentence
// ("mot de passe incorrect") does not.
const IcuRegex& foreignBlankSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)(?<![\p{L}\p{N}])()" + foreignLabel + R"()(\s+))" +
                            R"((?=[^\s"'“”‘’「」,;，；。]*[\p{N}\p{P}\p{S}]))" + plainValue);
    return r;
}

const IcuRegex& quotedCjkSecretRegex() {
    static const IcuRegex& r = *new IcuRegex("(" + cjkLabel + ")(" + cjkParticle + R"(\s*[:：=]?\s*))" + quotedValue);
    return r;
}

// Unquoted values after a label of these scripts are taken only when they
// are printable ASCII, which a password typed on a keyboard almost always
// is and the rest of the sentence is not; after a colon, any value.
const IcuRegex& plainCjkSecretRegex() {
    static const IcuRegex& r = *new IcuRegex("(" + cjkLabel + ")(" + cjkParticle + R"((?:\s*[:：=]\s*|\s+)))" + R"(([!#-&(-+\--:<-~]+))");
    return r;
}
const IcuRegex& colonCjkSecretRegex() {
    static const IcuRegex& r = *new IcuRegex("(" + cjkLabel + R"()(\s*[:：]\s*))" + plainValue);
    return r;
}

// A command-line switch that names a secret takes the next word as its
// value ("-passphrase hunter2", "--api-key k", "-passin pass:x"); the name
// must end in the secret's word, so "--bypass" is no such switch.
const IcuRegex& secretSwitchRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)((?:^|\s)--?(?:\w*[\-_])?(?:password|passwd|passphrase|pass|pwd|secret|token|api[_\-]?key|access[_\-]?key|credentials?|psk)(?:in|out)?)(\s+)("[^"\r\n]*"|'[^'\r\n]*'|[^\s"']+))");
    return r;
}

// "curl -u user:password" and its long forms: the user and password together.
const IcuRegex& userSwitchRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)((?:^|\s)(?:-u|-U|--user|--proxy-user))(\s+)("[^"\r\n]*:[^"\r\n]*"|'[^'\r\n]*:[^'\r\n]*'|[^\s"':]*:[^\s"']+))");
    return r;
}

// HTTP credentials: the authorization header's value after its scheme (on
// the next line too), a bearer token anywhere, and cookies.
const IcuRegex& authorizationRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)\b((?:proxy-)?authorization["']?\s*[:=]\s*["']?)((?:bearer|basic|digest|token|negotiate|ntlm|aws4-hmac-sha256)\s+)?([^\s"',;<]+))");
    return r;
}
const IcuRegex& bearerRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b(bearer\s+)([A-Za-z0-9\-._~+/]{8,}=*))");
    return r;
}
const IcuRegex& cookieRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)\b((?:set-)?cookie["']?\s*[:=]\s*["']?)([^\r\n"'<]+))");
    return r;
}

// The tokens of well-known services, recognisable by their own prefix
// wherever they stand: code hosts, payment, cloud and chat services, package
// registries, and signed web tokens. The part after the prefix is required
// to be long enough that a word such as "npm_config" is none.
const IcuRegex& serviceTokenRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?<![A-Za-z0-9])(?:gh[pousr]_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,}|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{6,})"
        R"(|(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|AIPA)[A-Z0-9]{12,20}(?![A-Za-z0-9])|xox[abposre]-[A-Za-z0-9\-]{6,}|xapp-[A-Za-z0-9\-]{10,})"
        R"(|glpat-[A-Za-z0-9_\-]{8,}|gl(?:ptt|dt|rt|cbt|imt|soat)-[A-Za-z0-9_\-]{8,}|npm_[A-Za-z0-9]{16,})"
        R"(|shp(?:at|ss|ca|pa)_[A-Za-z0-9]{8,}|SG\.[A-Za-z0-9_\-]{8,}(?:\.[A-Za-z0-9_\-]{8,})?|AIza[0-9A-Za-z_\-]{30,})"
        R"(|sk-(?:proj-|ant-)?[A-Za-z0-9_\-]{20,}|hf_[A-Za-z0-9]{20,}|pypi-[A-Za-z0-9_\-]{20,}|dop_v1_[a-f0-9]{20,})"
        R"(|ya29\.[A-Za-z0-9_\-]{20,}|eyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]*))");
    return r;
}

// A property list's value under a key that names a secret.
const IcuRegex& plistSecretRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)(<key>[^<]*?(?:password|passwd|passphrase|passcode|pwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key|credentials?|psk|pass|pw)[^<]*</key>\s*<(string|data|integer)>)([^<]*)(</\2>))");
    return r;
}

// A private key's whole block, also one the text cuts off before its end.
const IcuRegex& privateKeyRegex() {
    static const IcuRegex& r = *new IcuRegex(R"(-----BEGIN ((?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?)-----[\s\S]*?(?:-----END \1-----|$))");
    return r;
}

// A run of base64 (standard or for addresses) long enough to carry a
// "label: value" line.
const IcuRegex& base64RunRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?<![A-Za-z0-9+/=_\-])[A-Za-z0-9+/_\-]{16,}={0,2}(?![A-Za-z0-9+/=_\-]))");
    return r;
}

// Wi-Fi: the network's name after its label, the names and passwords the
// network commands take, and a base station's hardware address.
const IcuRegex& wifiNameRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)\b((?:b?ssid(?:_str)?|network[ _]name|current wi-fi network|wi-?fi(?:[ _]network)?(?:[ _]name)?)["']?[ \t]*[:=][ \t]*["']?)([^\r\n"',;<]+))");
    return r;
}
const IcuRegex& quotedWifiNameRegex() {
    static const IcuRegex& r = *new IcuRegex(R"((?i)((?:\b(?:wi-?fi|wireless|network)|网络|无线局域网)[ \t]*)(“[^”\r\n]*”|"(?![\s:,])[^"\r\n]*"|「[^」\r\n]*」|'(?![\s:,])[^'\r\n]*'))");
    return r;
}
const IcuRegex& networkCommandRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)(-setairportnetwork\s+\S+\s+|-addpreferredwirelessnetworkatindex\s+\S+\s+)("[^"\r\n]*"|'[^'\r\n]*'|\S+)((?:\s+\d+\s+\S+)?)(?:(\s+)("[^"\r\n]*"|'[^'\r\n]*'|\S+))?)");
    return r;
}
const IcuRegex& hardwareAddressRegex() {
    static const IcuRegex& r = *new IcuRegex(R"(\b[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}\b)");
    return r;
}

// Serial numbers and the machine's hardware identifiers after their labels.
const IcuRegex& machineIdentifierRegex() {
    static const IcuRegex& r = *new IcuRegex(
        R"((?i)\b((?:serial[ _\-]?number(?:\s*\([^)\r\n]*\))?|serial|IOPlatformSerialNumber|hardware[ _\-]?uuid|IOPlatformUUID|platform[ _\-]?uuid|provisioning[ _\-]?udid|udid)["']?[ \t]*[:=][ \t]*["']?)([^\s"',;<]+))");
    return r;
}

const IcuRegex& emailRegex() {
    static const IcuRegex& r = *new IcuRegex(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b)");
    return r;
}

const char* const secretMark = "<redacted-secret>";

bool isRedacted(const std::string& value) { return value.rfind("<redacted", 0) == 0; }

std::string quoted(const std::string& quotedValue) {
    // The opening and closing marks may be several bytes long (“ ” 「 」).
    auto firstLength = [](unsigned char c) { return c < 0x80 ? 1 : c >= 0xE0 ? 3 : 2; };
    size_t open = firstLength(static_cast<unsigned char>(quotedValue[0]));
    size_t close = 1;
    while (close < quotedValue.size() && (static_cast<unsigned char>(quotedValue[quotedValue.size() - close]) & 0xC0) == 0x80)
        ++close;
    return quotedValue.substr(0, open) + secretMark + quotedValue.substr(quotedValue.size() - close);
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

std::string labelledValuesRedacted(const std::string& text) {
    auto keepLabel = [](const IcuRegex::Match& m) {
        return m.group(3).find("<redacted") != std::string::npos ? m.text() : m.group(1) + m.group(2) + quoted(m.group(3));
    };
    auto replaceValue = [](const IcuRegex::Match& m) {
        // A value an earlier rule already replaced stays as it is.
        return isRedacted(m.group(3)) ? m.text() : m.group(1) + m.group(2) + secretMark;
    };
    std::string out = quotedSecretRegex().replace(text, keepLabel);
    out = plainSecretRegex().replace(out, replaceValue);
    out = blankSecretRegex().replace(out, [&](const IcuRegex::Match& m) { return m.group(1) + m.group(2) + secretMark; });
    out = promptSecretRegex().replace(out, replaceValue);
    out = foreignSecretRegex().replace(out, replaceValue);
    out = foreignBlankSecretRegex().replace(out, replaceValue);
    out = quotedCjkSecretRegex().replace(out, keepLabel);
    out = colonCjkSecretRegex().replace(out, replaceValue);
    return plainCjkSecretRegex().replace(out, replaceValue);
}

std::string secretRules(const std::string& text, int depth);

// A base64 run that decodes to readable text holding a secret goes whole.
std::string encodedSecretsRedacted(const std::string& text, int depth) {
    return base64RunRegex().replace(text, [&](const IcuRegex::Match& m) {
        std::string run = m.text();
        for (char& c : run) c = c == '-' ? '+' : c == '_' ? '/' : c;
        while (run.size() % 4 != 0) run += '=';
        const auto decoded = base64::decoded(run);
        if (!decoded || decoded->size() < 8) return m.text();
        for (unsigned char c : *decoded)
            if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) return m.text();
        return secretRules(*decoded, depth + 1) == *decoded ? m.text() : std::string(secretMark);
    });
}

// Every rule once, over the text as it is.
std::string secretRules(const std::string& text, int depth) {
    if (text.empty()) return text;
    std::string out = text;
    // Rules whose every match holds a mark of its own run only where it is.
    const auto holds = [&](const char* mark) { return out.find(mark) != std::string::npos; };
    if (holds("-----BEGIN "))
        out = privateKeyRegex().replace(out, [](const IcuRegex::Match& m) {
            return "-----BEGIN " + m.group(1) + "-----" + secretMark + "-----END " + m.group(1) + "-----";
        });
    out = DiagnosticRedactionSession::redactURLSecrets(out);
    if (holds("//") && holds("@"))
        out = schemelessCredentialsRegex().replace(out, [](const IcuRegex::Match&) { return std::string("//<redacted-credentials>@"); });
    out = labelledValuesRedacted(out);
    out = DiagnosticRedactionSession::redactCredentialsAndMachineFacts(out);
    out = serviceTokenRegex().replace(out, [](const IcuRegex::Match&) { return std::string(secretMark); });
    if (holds("<key>"))
        out = plistSecretRegex().replace(out, [](const IcuRegex::Match& m) {
            return isRedacted(m.group(3)) || m.group(3).empty() ? m.text() : m.group(1) + secretMark + m.group(4);
        });
    if (depth < 2) out = encodedSecretsRedacted(out, depth);
    return DiagnosticRedactionSession::redactEmailAddresses(out);
}

}  // namespace

std::string DiagnosticRedactionSession::redactURLSecrets(const std::string& text) {
    if (text.find("://") == std::string::npos) return text;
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

std::string DiagnosticRedactionSession::redactCredentialsAndMachineFacts(const std::string& text) {
    std::string out = secretSwitchRegex().replace(text, [&](const IcuRegex::Match& m) {
        return isRedacted(m.group(3)) ? m.text() : m.group(1) + m.group(2) + secretMark;
    });
    out = userSwitchRegex().replace(out, [](const IcuRegex::Match& m) {
        return m.group(1) + m.group(2) + "<redacted-credentials>";
    });
    out = authorizationRegex().replace(out, [&](const IcuRegex::Match& m) {
        return isRedacted(m.group(3)) ? m.text() : m.group(1) + m.group(2) + secretMark;
    });
    out = bearerRegex().replace(out, [](const IcuRegex::Match& m) { return m.group(1) + secretMark; });
    out = cookieRegex().replace(out, [&](const IcuRegex::Match& m) {
        return isRedacted(m.group(2)) ? m.text() : m.group(1) + secretMark;
    });
    out = networkCommandRegex().replace(out, [](const IcuRegex::Match& m) {
        std::string replaced = m.group(1) + "<redacted-wifi>" + m.group(3);
        if (!m.group(5).empty()) replaced += m.group(4) + secretMark;
        return replaced;
    });
    out = wifiNameRegex().replace(out, [&](const IcuRegex::Match& m) {
        return isRedacted(m.group(2)) ? m.text() : m.group(1) + "<redacted-wifi>";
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
        return isRedacted(m.group(2)) ? m.text() : m.group(1) + "<redacted-hardware-id>";
    });
}

std::string DiagnosticRedactionSession::redactEmailAddresses(const std::string& text) {
    if (text.find('@') == std::string::npos) return text;
    return emailRegex().replace(text, [](const IcuRegex::Match&) { return std::string("<redacted-email>"); });
}

std::string DiagnosticRedactionSession::redactSecrets(const std::string& text) {
    const std::string out = secretRules(text, 0);
    // A secret the rules see only in the skeleton is taken out of the
    // skeleton, which then stands for the text: what is left is read the
    // same way, and the secret is gone.
    const std::string skeleton = unicode_text::lookAlikeSkeleton(withShownCodePointsRestored(out));
    if (skeleton == out) return out;
    const std::string folded = secretRules(skeleton, 0);
    return folded == skeleton ? out : folded;
}

bool DiagnosticRedactionSession::holdsSecret(const std::string& text) {
    if (text.empty()) return false;
    // Names and codes repeat across a log (every path passes its folders):
    // each is judged once.
    static std::mutex& lock = *new std::mutex;
    static auto& known = *new std::unordered_map<std::string, bool>();
    {
        std::lock_guard guard(lock);
        if (auto it = known.find(text); it != known.end()) return it->second;
    }
    const bool holds = redactSecrets(text) != text;
    std::lock_guard guard(lock);
    if (known.size() >= 65536) known.clear();
    known.emplace(text, holds);
    return holds;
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
