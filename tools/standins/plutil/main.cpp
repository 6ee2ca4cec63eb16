// Stand-in for the property-list tool, for the forms the program's scripts
// use: `plutil -extract KEYPATH raw|xml1|binary1 [-o OUT] FILE|-`,
// `plutil -type KEYPATH FILE|-` and `plutil -lint FILE...`. Key paths are
// dot-separated; array elements are addressed by their index.
#include "platform/plist/PropertyList.hpp"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using moorwick::plist::Value;

namespace {

// Nullopt means the file couldn't be opened; an empty file gives an empty string, which is left to
// the parser to judge.
std::optional<std::string> readInput(const std::string& path) {
    if (path == "-")
        return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Follows the key path one part at a time, so "items.0.name" takes a key, an array index and
// another key. The result points into `root`, which must outlive it; null means some part led
// nowhere. A key that itself contains a dot can't be reached, as each dot splits.
const Value* lookUp(const Value& root, const std::string& keyPath) {
    const Value* current = &root;
    size_t start = 0;
    while (current) {
        size_t end = keyPath.find('.', start);
        const std::string part = keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (const auto* array = current->arrayValue()) {
            char* rest = nullptr;
            unsigned long index = std::strtoul(part.c_str(), &rest, 10);
            // The whole part has to be a number: "1x" leaves text behind and fails. A number too
            // large for strtoul comes back as ULONG_MAX and fails the range check.
            current = !part.empty() && rest && *rest == '\0' && index < array->size() ? &(*array)[index] : nullptr;
        } else {
            current = current->find(part);
        }
        // The last part has been looked up by now; going on would start again from the front of
        // the path, since npos + 1 is 0.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return current;
}

// Dictionary is the fallback, so a new kind of value needs its own test above the last return.
std::string typeName(const Value& v) {
    if (v.isBool()) return "bool";
    if (v.isInteger()) return "integer";
    if (v.isReal()) return "float";
    if (v.isString()) return "string";
    if (v.isData()) return "data";
    if (v.isDate()) return "date";
    if (v.isArray()) return "array";
    return "dictionary";
}

std::string base64(const moorwick::plist::Data& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for missing ones, then cuts them into
        // four groups of six. The two bytes of "Hi" give 0x486900 and the text "SGk=", the "="
        // standing for the absent third byte.
        uint32_t n = data[i] << 16 | (i + 1 < data.size() ? data[i + 1] << 8 : 0) | (i + 2 < data.size() ? data[i + 2] : 0);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += i + 1 < data.size() ? alphabet[n >> 6 & 63] : '=';
        out += i + 2 < data.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// Gives the plain text of a single value. Arrays and dictionaries fall through to nullopt, which
// main reports as an error naming the type.
std::optional<std::string> raw(const Value& v) {
    if (auto b = v.boolValue()) return *b ? "true" : "false";
    if (v.isInteger()) return std::to_string(*v.integerValue());
    if (v.isReal()) {
        char text[64];
        // 17 significant digits are enough to read the same double back, at the price of output
        // such as 0.10000000000000001 for 0.1.
        std::snprintf(text, sizeof text, "%.17g", *v.realValue());
        return text;
    }
    if (const auto* s = v.stringValue()) return *s;
    if (const auto* d = v.dataValue()) return base64(*d);
    if (auto date = v.dateValue()) {
        // The cast drops fractions of a second, and gmtime gives UTC, which the Z in the format
        // promises.
        std::time_t t = static_cast<std::time_t>(moorwick::plist::secondsSince1970(*date));
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        return text;
    }
    return std::nullopt;
}

int usage() {
    std::fprintf(stderr,
                 "usage: plutil -extract keypath raw|xml1|binary1 [-o path] file|-\n"
                 "       plutil -type keypath file|-\n"
                 "       plutil -lint file...\n");
    return 1;
}

// Prints the reason for a failure itself, so callers only have to choose the exit status. Parser
// exceptions stop here.
std::optional<Value> parse(const std::string& path) {
    auto bytes = readInput(path);
    if (!bytes) {
        std::fprintf(stderr, "%s: file does not exist or is not readable or is not a regular file\n", path.c_str());
        return std::nullopt;
    }
    try {
        return Value::parse(*bytes);
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s: Property List error: Unexpected character or structure\n",
                     path == "-" ? "<stdin>" : path.c_str());
        return std::nullopt;
    }
}

bool writeOutput(const std::string& bytes, const std::optional<std::string>& out) {
    if (!out || *out == "-") {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return true;
    }
    std::ofstream file(*out, std::ios::binary | std::ios::trunc);
    file << bytes;
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string verb = args[0];
    if (verb == "-lint") {
        if (args.size() < 2) return usage();
        // One bad file sets the status to 1 for good, but the files after it are still checked and
        // reported.
        int status = 0;
        for (size_t i = 1; i < args.size(); ++i) {
            if (parse(args[i])) std::printf("%s: OK\n", args[i].c_str());
            else status = 1;
        }
        return status;
    }
    if (verb != "-extract" && verb != "-type") return usage();
    if (args.size() < 3) return usage();
    const std::string keyPath = args[1];
    // Arguments 0 and 1 are the verb and the key path. With -extract the format comes next, and
    // the size check above guarantees that it is there.
    size_t next = 2;
    std::string format;
    if (verb == "-extract") {
        format = args[next++];
        if (format != "raw" && format != "xml1" && format != "binary1") return usage();
    }
    std::optional<std::string> output;
    std::optional<std::string> input;
    // The options may stand before or after the input. -n and -s are accepted without effect,
    // -expect is skipped along with its value, a repeated -o keeps the last path, and a second
    // input leads to the usage text.
    for (; next < args.size(); ++next) {
        if (args[next] == "-o" && next + 1 < args.size()) output = args[++next];
        else if (args[next] == "-n" || args[next] == "-s") continue;
        else if (args[next] == "-expect" && next + 1 < args.size()) ++next;
        else if (!input) input = args[next];
        else return usage();
    }
    if (!input) return usage();
    auto root = parse(*input);
    if (!root) return 1;
    // `value` points into `root`, so `root` has to stay in scope until the output is written.
    const Value* value = lookUp(*root, keyPath);
    if (!value) {
        std::fprintf(stderr, "Could not extract value, error: No value at that key path or invalid key path: %s\n",
                     keyPath.c_str());
        return 1;
    }
    if (verb == "-type") {
        std::printf("%s\n", typeName(*value).c_str());
        return 0;
    }
    if (format == "raw") {
        auto text = raw(*value);
        if (!text) {
            std::fprintf(stderr, "Could not extract value, error: Value at [%s] is a %s type and cannot be extracted in "
                                 "raw format\n", keyPath.c_str(), typeName(*value).c_str());
            return 1;
        }
        // Raw text gets a line feed, even in a file; the serialized formats below are written byte
        // for byte, as an added byte would alter binary output.
        return writeOutput(*text + "\n", output) ? 0 : 1;
    }
    const std::string bytes =
        value->serialize(format == "xml1" ? moorwick::plist::Format::xml : moorwick::plist::Format::binary);
    return writeOutput(bytes, output) ? 0 : 1;
}
