// What a share-safe package keeps of the log: the program's words and the
// values of kinds known to be safe, as the log's parts tell them; every text
// that came from outside becomes a token with its length. The pattern rules
// of the other files run over what is kept, as a second net.
#include "core/diagnostics/DiagnosticRedactionSession.hpp"

#include "core/diagnostics/TextPieces.hpp"
#include "core/log/LogLineFormat.hpp"
#include "core/log/LogValueKinds.hpp"
#include "platform/portable/IcuRegex.hpp"

namespace moorwick {
namespace {

const IcuRegex& issueEntryRegex() {
    static const IcuRegex& r = *new IcuRegex(R"(^(.+?)([ \t]+\[permissionDenied=(?:true|false)\]:[ \t]*)(.*)$)");
    return r;
}

// A detail line of a log written before the log kept its parts: only the
// key stays, and only when the program knows it.
const IcuRegex& unknownDetailLineRegex() {
    static const IcuRegex& r = *new IcuRegex(R"(^  ([A-Za-z][A-Za-z0-9_]{0,63}): (.*)$)");
    return r;
}

// A title the task rule can take apart: the words before " · ", or the
// subject between 「 and 」.
bool hasTaskSubject(const std::string& title) {
    if (title.find(" · ") != std::string::npos) return true;
    auto open = title.find("「");
    return open != std::string::npos && title.find("」", open) != std::string::npos;
}

}  // namespace

std::string DiagnosticRedactionSession::redactOutsideText(const std::string& text) {
    if (text.empty()) return text;
    const std::string length = "[len=" + std::to_string(text.size()) + "]";
    if (mode_ == DiagnosticRedactionMode::fullPaths) return "<redacted-text>" + length;
    // The map stays on this machine, but a password the rules recognise is
    // not kept even there.
    std::string shown = redactSecrets(text);
    if (shown.size() > maxMappedTextBytes) {
        size_t cut = maxMappedTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + "…";
    }
    return allocateToken(text, "item", shown) + length;
}

std::string DiagnosticRedactionSession::keepProgramText(const std::string& text) {
    return text.empty() ? text : redactFreeText(text);
}

std::string DiagnosticRedactionSession::redactKeyedPath(const std::string& value, const std::optional<std::string>& key) {
    auto eachLine = [&](const std::string& text) {
        auto lines = text_pieces::split(text, "\n");
        // A secret the net finds only across a line break ("password:" on
        // one line, the value on the next) is seen by no line alone: such a
        // text goes whole.
        if (lines.size() > 1 && holdsSecret(text)) {
            bool seenByALine = false;
            for (const auto& l : lines) seenByALine = seenByALine || holdsSecret(l);
            if (!seenByALine) return redactOutsideText(text);
        }
        for (auto& l : lines)
            if (!l.empty()) l = mode_ == DiagnosticRedactionMode::fullPaths ? redactFreeText(l) : redactStructuredPath(l);
        return text_pieces::join(lines, "\n");
    };
    if (!key) return eachLine(value);
    using namespace log_value_kind;
    if (mode_ != DiagnosticRedactionMode::fullPaths && isTaskTitleKey(*key))
        return hasTaskSubject(value) ? redactTaskTitle(value) : redactOutsideText(value);
    if (isIssueListKey(*key)) {
        auto lines = text_pieces::split(value, "\n");
        for (auto& line : lines) {
            if (auto m = issueEntryRegex().matchWhole(line))
                line = eachLine(m->group(1)) + m->group(2) + redactOutsideText(m->group(3));
            else
                line = redactOutsideText(line);
        }
        return text_pieces::join(lines, "\n");
    }
    if (isPathKey(*key) || isMultiLinePathKey(*key) || isCommaSeparatedPathKey(*key) || isLogFileNameKey(*key) ||
        isItemNameKey(*key) || isTaskTitleKey(*key))
        return redactFieldValue(value, key);
    return eachLine(value);
}

std::string DiagnosticRedactionSession::redactPart(const LogPart& part, const std::optional<std::string>& key) {
    switch (part.kind) {
        case LogPartKind::own: return keepProgramText(part.text);
        case LogPartKind::number:
        case LogPartKind::code:
        case LogPartKind::identifier:
            // The kind was checked when the entry was written; a log file is
            // only a file, so it is checked again. A value of the right shape
            // that holds a secret (a token as a bundle identifier, a password
            // as a version) goes whole, as outside text.
            return log_value_kind::conforms(part.kind, part.text) && !holdsSecret(part.text)
                       ? keepProgramText(part.text)
                       : redactOutsideText(part.text);
        case LogPartKind::path: return redactKeyedPath(part.text, key);
        case LogPartKind::outside: return redactOutsideText(part.text);
    }
    return redactOutsideText(part.text);
}

std::string DiagnosticRedactionSession::redactPartList(const std::vector<LogPart>& parts) {
    std::string out;
    for (const auto& part : parts) out += redactPart(part, std::nullopt);
    return out;
}

std::string DiagnosticRedactionSession::redactDetailParts(const std::vector<LogPart>& parts, const std::string& key) {
    if (parts.empty()) return {};
    if (isSecretKey(key)) return "<redacted-secret>";
    if (volumeNameLabels_.count(key)) return "<redacted-volume>";
    std::string out;
    for (const auto& part : parts) out += redactPart(part, key);
    return out;
}

std::string DiagnosticRedactionSession::redactKeyedValue(const std::string& value, const std::string& key) {
    if (value.empty()) return value;
    return redactDetailParts({{log_value_kind::ofValue(key, value), value}}, key);
}

std::string DiagnosticRedactionSession::redactName(const std::string& name) {
    if (name.empty()) return name;
    if (mode_ == DiagnosticRedactionMode::fullPaths) return keepProgramText(name);
    return redactTaskSubject(name);
}

// A line of unknown origin: its prefix when it has exactly the log's shape,
// the key of a detail the program knows, and everything else as one outside
// text.
std::string DiagnosticRedactionSession::redactUnknownLine(const std::string& line) {
    if (line.empty()) return line;
    const size_t prefixLength = log_line_format::strictPrefixLength(line);
    const std::string prefix = line.substr(0, prefixLength), body = line.substr(prefixLength);
    if (prefixLength > 0) {
        if (auto m = unknownDetailLineRegex().matchWhole(body)) {
            const std::string key = m->group(1);
            if (isSecretKey(key) || volumeNameLabels_.count(key))
                return prefix + "  " + key + ": " + redactDetailParts({{LogPartKind::outside, m->group(2)}}, key);
            if (log_value_kind::forKey(key) != LogPartKind::outside)
                return prefix + "  " + key + ": " + redactOutsideText(m->group(2));
        }
    }
    return prefix + redactOutsideText(body);
}

std::string DiagnosticRedactionSession::redactShareSafeLogText(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : log_line_format::parse(text)) {
        if (!line.isStructured()) {
            out.push_back(redactUnknownLine(line.raw));
            continue;
        }
        std::string body;
        if (auto key = log_line_format::detailKey(line.parts)) {
            const std::vector<LogPart> value(line.parts.begin() + log_line_format::detailKeyParts, line.parts.end());
            body = "  " + *key + ": " + redactDetailParts(value, *key);
        } else {
            body = redactPartList(line.parts);
        }
        // Kept line breaks stay indented, as in the log, so that no kept
        // text reads as a line of its own.
        std::string indented;
        for (char c : body) {
            indented.push_back(c);
            if (c == '\n') indented += log_line_format::continuationIndent;
        }
        out.push_back(*line.prefix + indented);
    }
    return text_pieces::join(out, "\n");
}

}  // namespace moorwick
