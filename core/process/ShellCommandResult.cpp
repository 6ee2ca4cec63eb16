#include "core/process/ShellCommandResult.hpp"

namespace moorwick {

plist::Value ShellCommandProcessReference::encoded() const {
    plist::Value v;
    v.set("processIdentifier", static_cast<int64_t>(processIdentifier));
    if (startSeconds) v.set("startSeconds", *startSeconds);
    if (startMicroseconds) v.set("startMicroseconds", *startMicroseconds);
    return v;
}

ShellCommandProcessReference ShellCommandProcessReference::decode(const plist::Value& value) {
    auto corrupt = [] { return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "进程记录无法读取。"); };
    if (!value.isDictionary()) throw corrupt();
    const plist::Value* pid = value.find("processIdentifier");
    if (!pid || !pid->isInteger()) throw corrupt();
    int64_t pidValue = *pid->integerValue();
    if (pidValue < INT32_MIN || pidValue > INT32_MAX) throw corrupt();
    ShellCommandProcessReference out;
    out.processIdentifier = static_cast<int32_t>(pidValue);
    auto readStart = [&](const char* key) -> std::optional<uint64_t> {
        const plist::Value* field = value.find(key);
        if (!field) return std::nullopt;
        if (!field->isInteger() || *field->integerValue() < 0) throw corrupt();
        return static_cast<uint64_t>(*field->integerValue());
    };
    out.startSeconds = readStart("startSeconds");
    out.startMicroseconds = readStart("startMicroseconds");
    return out;
}

std::string decodeUTF8Lossy(const std::string& bytes) {
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0, n = bytes.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = byte(i);
        size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
        else if (c >= 0xE0 && c <= 0xEF) {
            bool ok = cont(i + 1) && cont(i + 2);
            if (ok && c == 0xE0 && byte(i + 1) < 0xA0) ok = false;   // overlong
            if (ok && c == 0xED && byte(i + 1) > 0x9F) ok = false;   // surrogates
            len = ok ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3);
            if (ok && c == 0xF0 && byte(i + 1) < 0x90) ok = false;
            if (ok && c == 0xF4 && byte(i + 1) > 0x8F) ok = false;
            len = ok ? 4 : 0;
        }
        if (len == 0) {
            out += replacement;
            ++i;
            // A truncated multi-byte sequence counts as one invalid sequence.
            while (i < n && (byte(i) & 0xC0) == 0x80 && c >= 0xC2) { ++i; c = 0; }
            continue;
        }
        out.append(bytes, i, len);
        i += len;
    }
    return out;
}

std::string ShellCommandResult::stdoutText() const { return decodeUTF8Lossy(standardOutput); }
std::string ShellCommandResult::stderrText() const { return decodeUTF8Lossy(standardError); }

ShellCommandUnconfirmedTermination::ShellCommandUnconfirmedTermination(ShellCommandProcessReference process)
    : Error(domain, 1, "后台命令尚未确认退出，Moorwick 会在其结束后自动继续处理。进程：%@",
            {std::to_string(process.processIdentifier)}),
      process_(process) {}

}  // namespace moorwick
