#pragma once
// One value type for property lists, read from and written to the XML and
// binary forms. Dates are made with microsecond precision, which the binary
// form keeps, so that a value read back compares equal to the value written
// (compare-before-write must not see false changes). The XML form keeps whole
// seconds only; stores that compare dates write the binary form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace moorwick::plist {

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using Data = std::vector<uint8_t>;

// The current time rounded to the microsecond.
Date now();
Date dateFromSeconds(double secondsSince1970);
double secondsSince1970(Date d);

enum class Format { xml, binary };

// Larger than any property list the program or the system keeps: a file
// past it is refused by its size, before it is read.
inline constexpr size_t maximumFileBytes = 64u << 20;

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

class Value {
public:
    Value() : v_(Dictionary{}) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t{i}) {}
    Value(int64_t i) : v_(i) {}
    Value(uint64_t i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInteger() const { return std::holds_alternative<int64_t>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isData() const { return std::holds_alternative<Data>(v_); }
    bool isDate() const { return std::holds_alternative<Date>(v_); }
    bool isArray() const { return std::holds_alternative<Array>(v_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(v_); }

    // Typed reads that never throw: nullopt/null when the type differs.
    std::optional<bool> boolValue() const;
    std::optional<int64_t> integerValue() const;   // integers, and reals with no fraction
    std::optional<double> realValue() const;       // reals and integers
    const std::string* stringValue() const;
    const Data* dataValue() const;
    std::optional<Date> dateValue() const;
    const Array* arrayValue() const;
    const Dictionary* dictionaryValue() const;
    Data* mutableData();
    Array* mutableArray();
    Dictionary* mutableDictionary();

    // Dictionary member by key, or null when absent or this is not a dictionary.
    const Value* find(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // Sets a member; turns a non-dictionary into an empty dictionary first.
    Value& set(const std::string& key, Value value);
    bool erase(const std::string& key);

    bool operator==(const Value& other) const = default;

    // Parsing accepts both forms; throws moorwick::Error (cocoa fileReadCorruptFile) on bad input.
    static Value parse(const void* bytes, size_t length);
    static Value parse(const std::string& bytes) { return parse(bytes.data(), bytes.size()); }
    static Value readFile(const std::string& path);
    // The probes of the same: nothing when the bytes are not a property list,
    // or the file cannot be read or holds none.
    static std::optional<Value> tryParse(const std::string& bytes);
    static std::optional<Value> tryReadFile(const std::string& path);
    std::string serialize(Format format) const;

private:
    std::variant<bool, int64_t, double, std::string, Data, Date, Array, Dictionary> v_;
};

// While one of these lives (on any thread), the values of the last small
// property lists parsed are kept with their bytes, and parsing the very same
// bytes again gives a copy of the kept value: a scan reads one bundle's
// Info.plist for several of its questions, each reading the file anew. The
// bytes are always read; only their parse is shared. Nesting is allowed.
class ParseMemo {
public:
    ParseMemo();
    ~ParseMemo();
    ParseMemo(const ParseMemo&) = delete;
    ParseMemo& operator=(const ParseMemo&) = delete;
};

}  // namespace moorwick::plist
