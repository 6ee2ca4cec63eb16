#include "platform/plist/PropertyList.hpp"

#include "platform/portable/OpenCount.hpp"

#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <plist/plist.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <memory>
#include <string_view>
#include <vector>

namespace moorwick::plist {
namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr int64_t kReferenceDateOffset = 978307200;

// Deeper lists are refused: every layer that walks a value recurses once per level.
constexpr int kMaximumDepth = 512;

bool isContainer(plist_t node) {
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// A member of a container to take apart first, or null when it holds none;
// `key` names it in a dictionary.
plist_t anyMember(plist_t node, std::string& key) {
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        const uint32_t n = plist_array_get_size(node);
        return n == 0 ? nullptr : plist_array_get_item(node, n - 1);
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    plist_t member = nullptr;
    char* name = nullptr;
    plist_dict_next_item(node, it, &name, &member);
    key = name ? name : "";
    free(name);
    free(it);
    return member;
}

std::vector<plist_t> membersOf(plist_t node) {
    std::vector<plist_t> out;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) out.push_back(plist_array_get_item(node, i));
    } else if (plist_get_node_type(node) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* name = nullptr;
            plist_t member = nullptr;
            plist_dict_next_item(node, it, &name, &member);
            free(name);
            if (!member) break;
            out.push_back(member);
        }
        free(it);
    }
    return out;
}

bool deeperThan(plist_t root, int limit) {
    std::vector<std::pair<plist_t, int>> pending{{root, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return true;
        if (isContainer(node))
            for (plist_t member : membersOf(node)) pending.emplace_back(member, depth + 1);
    }
    return false;
}

// The library frees a tree recursively, one stack frame per level. A tree
// deeper than the parser lets through is taken apart from its innermost
// containers outwards instead, so that no call frees anything nested.
void freeTree(plist_t root) {
    if (!deeperThan(root, kMaximumDepth + 1)) {
        plist_free(root);
        return;
    }
    std::vector<plist_t> path{root};
    std::string key;
    while (!path.empty()) {
        plist_t node = path.back();
        plist_t member = isContainer(node) ? anyMember(node, key) : nullptr;
        if (member && isContainer(member) && (plist_array_get_size(member) > 0 || plist_dict_get_size(member) > 0)) {
            path.push_back(member);
            continue;
        }
        if (member) {
            // A leaf or an empty container: removing it frees it.
            if (plist_get_node_type(node) == PLIST_ARRAY) {
                plist_array_remove_item(node, plist_array_get_size(node) - 1);
                continue;
            }
            const uint32_t before = plist_dict_get_size(node);
            plist_dict_remove_item(node, key.c_str());
            if (plist_dict_get_size(node) < before) continue;
            break;  // a key the library cannot find again: the rest goes in one call
        }
        path.pop_back();
        if (path.empty()) return plist_free(node);
    }
    plist_free(root);
}

struct NodeDeleter {
    void operator()(plist_t p) const { if (p) freeTree(p); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

Error corrupt(const std::string& why) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {why});
}

// Whether the elements of an XML text nest deeper than a property list may,
// read before the library builds a tree from it. Only the tags count:
// comments, character data sections, declarations and quoted attribute
// values are stepped over.
bool nestsTooDeep(const char* text, size_t length) {
    const std::string_view xml(text, length);
    int depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        const size_t at = xml.find(end, i);
        i = at == std::string_view::npos ? xml.size() : at + end.size();
    };
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        if (xml.substr(i, 4) == "<!--") { skipPast("-->"); continue; }
        if (xml.substr(i, 9) == "<![CDATA[") { skipPast("]]>"); continue; }
        if (xml.substr(i, 2) == "<?" || xml.substr(i, 2) == "<!") { skipPast(">"); continue; }
        const bool closing = xml.substr(i, 2) == "</";
        // The tag's end, past any quoted attribute value.
        char quote = 0;
        size_t j = i + 1;
        for (; j < xml.size(); ++j) {
            if (quote) { if (xml[j] == quote) quote = 0; }
            else if (xml[j] == '"' || xml[j] == '\'') quote = xml[j];
            else if (xml[j] == '>') break;
        }
        if (j >= xml.size()) return false;  // cut short: the parser refuses it
        if (closing) --depth;
        else if (xml[j - 1] != '/' && ++depth > kMaximumDepth + 2) return true;  // the root element holds the list
        i = j + 1;
    }
    return false;
}

// XML holds no NUL character, as a byte or as a character reference; the
// library stops the whole process on a string that holds one.
bool holdsNul(const char* text, size_t length) {
    const std::string_view xml(text, length);
    if (xml.find('\0') != std::string_view::npos) return true;
    for (size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2)) {
        size_t i = at + 2;
        if (i < xml.size() && (xml[i] == 'x' || xml[i] == 'X')) ++i;
        const size_t digits = i;
        while (i < xml.size() && xml[i] == '0') ++i;
        if (i > digits && i < xml.size() && xml[i] == ';') return true;
    }
    return false;
}

// Whether an <integer> of the XML text holds a number the program's integers
// (64 bits, signed) cannot hold. The library reads such a number as a
// different one (one past the largest unsigned becomes -1) and says nothing.
// Numbers are read as it reads them: a sign, then decimal, or hexadecimal
// after "0x", or octal after a leading 0.
bool holdsIntegerOutOfRange(const char* text, size_t length) {
    const std::string_view xml(text, length);
    constexpr std::string_view open = "<integer>", close = "</integer>";
    for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        const size_t begin = at + open.size();
        const size_t end = xml.find(close, begin);
        if (end == std::string_view::npos) return false;  // cut short: the parser refuses it
        std::string_view digits = xml.substr(begin, end - begin);
        while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
        while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        unsigned base = 10;
        if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        } else if (digits.size() > 1 && digits[0] == '0') {
            base = 8;
        }
        // The magnitude a signed 64-bit integer holds: 2^63 - 1, or 2^63 below zero.
        const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                                 : (static_cast<unsigned __int128>(1) << 63) - 1;
        unsigned __int128 value = 0;
        for (char c : digits) {
            unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
                             : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                             : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                    : base;
            if (digit >= base) break;  // the library stops at the first character it cannot read
            value = value * base + digit;
            if (value > limit) return true;
        }
    }
    return false;
}

Value fromNode(plist_t node, int depth) {
    if (depth > kMaximumDepth) throw corrupt("nesting too deep");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING: case PLIST_KEY: {
        char* s = nullptr;
        if (plist_get_node_type(node) == PLIST_KEY) plist_get_key_val(node, &s);
        else plist_get_string_val(node, &s);
        std::string out = s ? s : "";
        free(s);
        return Value(std::move(out));
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        Data out(reinterpret_cast<uint8_t*>(d), reinterpret_cast<uint8_t*>(d) + len);
        free(d);
        return Value(std::move(out));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        auto us = (static_cast<int64_t>(sec) + kReferenceDateOffset) * 1000000 + usec;
        return Value(Date(std::chrono::microseconds(us)));
    }
    case PLIST_ARRAY: {
        Array out;
        uint32_t n = plist_array_get_size(node);
        out.reserve(n);
        for (uint32_t i = 0; i < n; ++i) out.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
        return Value(std::move(out));
    }
    case PLIST_DICT: {
        Dictionary out;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) { free(key); break; }
            out.emplace(key ? key : "", fromNode(val, depth + 1));
            free(key);
        }
        free(it);
        return Value(std::move(out));
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return Value(static_cast<int64_t>(u));
    }
    default:
        throw corrupt("unsupported node type");
    }
}

plist_t toNode(const Value& v) {
    if (auto b = v.boolValue(); v.isBool()) return plist_new_bool(*b ? 1 : 0);
    if (v.isInteger()) return plist_new_uint(static_cast<uint64_t>(*v.integerValue()));
    if (v.isReal()) return plist_new_real(*v.realValue());
    if (auto s = v.stringValue()) return plist_new_string(s->c_str());
    if (auto d = v.dataValue()) return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    if (auto d = v.dateValue()) {
        int64_t us = d->time_since_epoch().count() - kReferenceDateOffset * 1000000;
        // Whole seconds and the remainder carry the same sign, as the library expects.
        int64_t sec = us / 1000000;
        int64_t usec = us % 1000000;
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
    }
    if (auto a = v.arrayValue()) {
        plist_t node = plist_new_array();
        for (const auto& item : *a) plist_array_append_item(node, toNode(item));
        return node;
    }
    plist_t node = plist_new_dict();
    for (const auto& [key, item] : *v.dictionaryValue()) plist_dict_set_item(node, key.c_str(), toNode(item));
    return node;
}

}  // namespace

Date now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

Date dateFromSeconds(double s) {
    return Date(std::chrono::microseconds(static_cast<int64_t>(std::llround(s * 1e6))));
}

double secondsSince1970(Date d) { return static_cast<double>(d.time_since_epoch().count()) / 1e6; }

std::optional<bool> Value::boolValue() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
}
std::optional<int64_t> Value::integerValue() const {
    if (auto p = std::get_if<int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_); p && std::isfinite(*p) && std::floor(*p) == *p &&
                                             std::fabs(*p) < 9.2e18)
        return static_cast<int64_t>(*p);
    return std::nullopt;
}
std::optional<double> Value::realValue() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
    return std::nullopt;
}
const std::string* Value::stringValue() const { return std::get_if<std::string>(&v_); }
const Data* Value::dataValue() const { return std::get_if<Data>(&v_); }
std::optional<Date> Value::dateValue() const {
    if (auto p = std::get_if<Date>(&v_)) return *p;
    return std::nullopt;
}
const Array* Value::arrayValue() const { return std::get_if<Array>(&v_); }
const Dictionary* Value::dictionaryValue() const { return std::get_if<Dictionary>(&v_); }
Data* Value::mutableData() { return std::get_if<Data>(&v_); }
Array* Value::mutableArray() { return std::get_if<Array>(&v_); }
Dictionary* Value::mutableDictionary() { return std::get_if<Dictionary>(&v_); }

const Value* Value::find(const std::string& key) const {
    auto d = dictionaryValue();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}
std::optional<std::string> Value::string(const std::string& key) const {
    auto v = find(key);
    if (!v || !v->stringValue()) return std::nullopt;
    return *v->stringValue();
}
std::optional<int64_t> Value::integer(const std::string& key) const {
    auto v = find(key);
    return v ? v->integerValue() : std::nullopt;
}
std::optional<bool> Value::boolean(const std::string& key) const {
    auto v = find(key);
    return v ? v->boolValue() : std::nullopt;
}
Value& Value::set(const std::string& key, Value value) {
    if (!isDictionary()) v_ = Dictionary{};
    (*mutableDictionary())[key] = std::move(value);
    return *this;
}
bool Value::erase(const std::string& key) {
    auto d = mutableDictionary();
    return d && d->erase(key) > 0;
}

namespace {

// The kept values, newest last; a small bound is enough for the questions
// asked about one bundle one after the other.
constexpr size_t kKeptParses = 32;
constexpr size_t kKeptBytes = 64 * 1024;
struct KeptParse {
    std::string bytes;
    Value value;
};
std::mutex parseMemoLock;
int parseMemoScopes = 0;
std::deque<KeptParse> keptParses;

std::optional<Value> keptParse(const void* bytes, size_t length) {
    std::lock_guard guard(parseMemoLock);
    if (parseMemoScopes == 0) return std::nullopt;
    for (auto it = keptParses.rbegin(); it != keptParses.rend(); ++it)
        if (it->bytes.size() == length && std::memcmp(it->bytes.data(), bytes, length) == 0) return it->value;
    return std::nullopt;
}

void keepParse(const void* bytes, size_t length, const Value& value) {
    std::lock_guard guard(parseMemoLock);
    if (parseMemoScopes == 0) return;
    if (keptParses.size() == kKeptParses) keptParses.pop_front();
    keptParses.push_back({std::string(static_cast<const char*>(bytes), length), value});
}

Value parseBytes(const void* bytes, size_t length);

}  // namespace

ParseMemo::ParseMemo() {
    std::lock_guard guard(parseMemoLock);
    ++parseMemoScopes;
}

ParseMemo::~ParseMemo() {
    std::lock_guard guard(parseMemoLock);
    if (--parseMemoScopes == 0) keptParses.clear();
}

Value Value::parse(const void* bytes, size_t length) {
    const bool small = length > 0 && length <= kKeptBytes;
    if (small) {
        if (auto kept = keptParse(bytes, length)) return std::move(*kept);
    }
    Value value = parseBytes(bytes, length);
    if (small) keepParse(bytes, length, value);
    return value;
}

namespace {

Value parseBytes(const void* bytes, size_t length) {
    if (length == 0) throw corrupt("empty");
    if (length > UINT32_MAX) throw corrupt("too large");
    if (binary::looksBinary(bytes, length)) return binary::decode(bytes, length);
    if (holdsNul(static_cast<const char*>(bytes), length)) throw corrupt("NUL character");
    if (nestsTooDeep(static_cast<const char*>(bytes), length)) throw corrupt("nesting too deep");
    if (holdsIntegerOutOfRange(static_cast<const char*>(bytes), length)) throw corrupt("integer out of range");
    plist_t raw = nullptr;
    plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &raw);
    Node node(raw);
    if (!node) throw corrupt("unreadable");
    return fromNode(node.get(), 0);
}

}  // namespace

namespace {

constexpr size_t kMaximumFileBytes = maximumFileBytes;

// The bytes of a property list file. The open does not block, so a pipe at
// the path is refused by its type rather than waited on; a device or folder
// (also at the end of a link, which is followed) is refused the same way.
std::string propertyListFileBytes(const std::string& path) {
    UniqueFd file(files::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (file.fd < 0) throw lastPosixError(path);
    struct stat st {};
    if (files::fstat(file.fd, &st) != 0) throw lastPosixError(path);
    if (!S_ISREG(st.st_mode)) throw store_file::notRegularFile(path);
    // Refused by its size before a byte is read; the bound below still
    // holds for a file that grows while it is read.
    if (static_cast<uint64_t>(st.st_size) > kMaximumFileBytes) throw posixError(EFBIG, path);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = files::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError(path);
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<size_t>(n) > kMaximumFileBytes) throw posixError(EFBIG, path);
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

Value Value::readFile(const std::string& path) {
    OpenCount::note(path);
    const std::string bytes = propertyListFileBytes(path);
    try {
        return parse(bytes);
    } catch (Error& e) {
        e.withPath(path);
        throw;
    }
}

std::optional<Value> Value::tryParse(const std::string& bytes) {
    try {
        return parse(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<Value> Value::tryReadFile(const std::string& path) {
    try {
        return readFile(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::string Value::serialize(Format format) const {
    if (format == Format::binary) return binary::encode(*this);
    Node node(toNode(*this));
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(node.get(), &out, &len);
    std::string result(out ? out : "", len);
    free(out);
    return result;
}

}  // namespace moorwick::plist
