#pragma once
// The binary property-list form ("bplist00"), read and written by our own
// code so that every value, dates before 2001 included, comes back exactly as
// it was written.
#include "platform/plist/PropertyList.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace moorwick::plist::binary {

bool looksBinary(const void* bytes, size_t length);
// Throws moorwick::Error (cocoa fileReadCorruptFile) on malformed input.
Value decode(const void* bytes, size_t length);
std::string encode(const Value& value);

// The number of one object in a binary property list.
using ObjectRef = uint64_t;

// Writes one binary property list object by object, every container after
// the objects it holds (whose numbers it then knows), so that a long list
// is never held as one value: only the bytes written so far and the length
// of each object. Strings are not shared between objects.
class StreamWriter {
public:
    // `objectBound`: at least as many objects as will be written; it fixes
    // the width of the references.
    explicit StreamWriter(uint64_t objectBound);
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // A whole value (a container after its members).
    ObjectRef value(const Value& value);
    ObjectRef string(const std::string& text);
    // A number or bytes as value() writes them, without making a value first.
    ObjectRef integer(int64_t number);
    ObjectRef data(const uint8_t* bytes, size_t length);
    ObjectRef array(const std::vector<ObjectRef>& items);
    // Keys and values by number, in the order given.
    ObjectRef dictionary(const std::vector<std::pair<ObjectRef, ObjectRef>>& members);
    // The finished list with `top` as its root.
    std::string finish(ObjectRef top);

private:
    class Bytes;
    std::unique_ptr<Bytes> bytes_;
};

// A binary property list read object by object: the containers of a large
// list can be walked without decoding the whole list into one value.
// Throws moorwick::Error (cocoa fileReadCorruptFile) on malformed input.
class Document {
public:
    Document(const void* bytes, size_t length);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    ObjectRef top() const;
    bool isDictionary(ObjectRef ref) const;
    bool isArray(ObjectRef ref) const;
    // The members of a dictionary (keys decoded), or the items of an array;
    // malformed input when `ref` is of another kind.
    std::vector<std::pair<std::string, ObjectRef>> dictionaryMembers(ObjectRef ref) const;
    std::vector<ObjectRef> arrayItems(ObjectRef ref) const;
    // One object decoded whole.
    Value value(ObjectRef ref) const;

private:
    class Reader;
    std::unique_ptr<Reader> reader_;
};

}  // namespace moorwick::plist::binary
