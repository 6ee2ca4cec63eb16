/*
 * Turns Value trees into "bplist00" bytes and back, either whole or one numbered object at a time.
 * Writer counts the objects first to fix the reference width, then writes parents before children
 * and patches each reference in; StreamWriter writes children first, so its references are final
 * when written. Both share ObjectBytes for the bytes of single objects and end with an offset
 * table and a 32-byte trailer. Reader goes the other way: validate() takes the sizes from that
 * trailer, and every later lookup goes from object number to table entry to marker byte. Document
 * keeps one Reader so that containers can be walked by number.
 */
#include "platform/plist/BinaryPropertyList.hpp"

#include "platform/portable/Error.hpp"
#include "platform/portable/Utf8.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <cstring>
#include <unordered_map>

namespace moorwick::plist::binary {
namespace {

constexpr double kReferenceDateOffset = 978307200.0;  // 2001-01-01 in Unix time
// The root is depth 0 and a value at depth 513 is refused. Decoding recurses once per level, so
// this also bounds the stack.
constexpr int kMaxDepth = 512;

Error corrupt(const char* why) {
    return Error(error_domain::cocoa, cocoa_code::fileReadCorruptFile, "属性列表格式无效：%@", {why});
}

// ---- UTF-8 <-> UTF-16 ----

std::u16string toUtf16(const std::string& s) {
    // Malformed input becomes U+FFFD instead of failing: an impossible lead byte, or a sequence
    // cut off by the end of the string, uses up one byte and yields one replacement character.
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
        else { cp = 0xFFFD; n = 1; }
        if (i + n > s.size()) { cp = 0xFFFD; n = 1; }
        else for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            // Beyond the 16-bit range a code point becomes a surrogate pair. For U+1F600 the
            // remainder is 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200
            // give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// ---- encoding ----

// The bytes of single objects, shared by both writers.
class ObjectBytes {
protected:
    // Writes the low `bytes` bytes, highest first: 300 in two bytes is 01 2C. Higher bits are
    // dropped, so the caller must pick a width that holds the value.
    void putBigEndian(uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }

    // Lengths up to 14 fit in the marker's low four bits; 15 there means that an integer object
    // with the length follows. An ASCII string of 20 characters therefore starts 5F 10 14.
    void marker(uint8_t type, uint64_t length) {
        if (length < 15) {
            out_.push_back(static_cast<char>(type | length));
        } else {
            out_.push_back(static_cast<char>(type | 0x0F));
            writeIntBody(static_cast<int64_t>(length));
        }
    }

    // The one-, two- and four-byte forms are read back unsigned, so a negative number must take
    // the eight-byte form, where the cast back to signed restores it.
    void writeIntBody(int64_t n) {
        if (n >= 0 && n < 256) { out_.push_back(0x10); putBigEndian(static_cast<uint64_t>(n), 1); }
        else if (n >= 0 && n < 65536) { out_.push_back(0x11); putBigEndian(static_cast<uint64_t>(n), 2); }
        else if (n >= 0 && n < (int64_t{1} << 32)) { out_.push_back(0x12); putBigEndian(static_cast<uint64_t>(n), 4); }
        else { out_.push_back(0x13); putBigEndian(static_cast<uint64_t>(n), 8); }
    }

    void writeString(const std::string& s) {
        bool ascii = true;
        for (unsigned char c : s) if (c >= 0x80) { ascii = false; break; }
        if (ascii) {
            marker(0x50, s.size());
            out_ += s;
        } else {
            auto u = toUtf16(s);
            // The length counts UTF-16 units, not bytes or characters, so a character outside the
            // 16-bit range counts as two.
            marker(0x60, u.size());
            for (char16_t c : u) putBigEndian(c, 2);
        }
    }

    // Any object that holds no other object; false for a container.
    bool writeScalar(const Value& v) {
        // The branch is picked by the stored kind, not by whether an accessor answers:
        // integerValue() also answers for a whole-numbered real, and realValue() for an integer.
        if (auto b = v.boolValue(); v.isBool()) {
            out_.push_back(*b ? 0x09 : 0x08);
        } else if (v.isInteger()) {
            writeIntBody(*v.integerValue());
        } else if (v.isReal()) {
            out_.push_back(0x23);
            double d = *v.realValue();
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            putBigEndian(bits, 8);
        } else if (auto s = v.stringValue()) {
            writeString(*s);
        } else if (auto data = v.dataValue()) {
            marker(0x40, data->size());
            out_.append(reinterpret_cast<const char*>(data->data()), data->size());
        } else if (auto date = v.dateValue()) {
            out_.push_back(0x33);
            // Date counts microseconds from 1970, the format seconds from 2001. Unix time
            // 978307201.5 is stored as 1.5, and earlier dates come out negative.
            double seconds = static_cast<double>(date->time_since_epoch().count()) / 1e6 - kReferenceDateOffset;
            uint64_t bits;
            std::memcpy(&bits, &seconds, 8);
            putBigEndian(bits, 8);
        } else {
            return false;
        }
        return true;
    }

    // The offset table and the trailer after the objects.
    void writeTrailer(const std::vector<uint64_t>& offsets, int refSize, uint64_t top) {
        uint64_t tableOffset = out_.size();
        // Offsets are gathered in writing order and so only grow; the last one decides the width
        // for the whole table. A last offset of 300 gives two-byte entries.
        uint64_t last = offsets.empty() ? 0 : offsets.back();
        int offsetSize = last < 256 ? 1 : last < 65536 ? 2 : last < (1ull << 32) ? 4 : 8;
        for (uint64_t off : offsets) putBigEndian(off, offsetSize);
        out_.append(6, '\0');
        out_.push_back(static_cast<char>(offsetSize));
        out_.push_back(static_cast<char>(refSize));
        putBigEndian(offsets.size(), 8);
        putBigEndian(top, 8);
        putBigEndian(tableOffset, 8);
    }

    static int refSizeFor(uint64_t objectCount) {
        return objectCount < 256 ? 1 : objectCount < 65536 ? 2 : objectCount < (1ull << 32) ? 4 : 8;
    }

    std::string out_;
};

// Good for one run() only: the object count and the offsets are never reset, and the result is
// moved out.
class Writer : ObjectBytes {
public:
    std::string run(const Value& root) {
        // Counting must come before writing, since the reference width decides how much room each
        // container sets aside.
        count(root);
        refSize_ = refSizeFor(objectCount_);
        out_ = "bplist00";
        offsets_.reserve(objectCount_);
        write(root);
        writeTrailer(offsets_, refSize_, 0);  // the root is object 0
        return std::move(out_);
    }

private:
    void count(const Value& v) {
        ++objectCount_;
        if (auto a = v.arrayValue()) for (const auto& item : *a) count(item);
        if (auto d = v.dictionaryValue()) {
            // Each key is an object of its own, and equal keys are not shared. A dictionary of two
            // scalars counts as 1 + 2 + 2 = 5 objects, matching what write() emits.
            objectCount_ += d->size();  // keys
            for (const auto& [k, item] : *d) count(item);
        }
    }

    // Objects are numbered depth-first in the order they are written; the
    // references of a container are known before its children are written
    // because `count` fixed how many objects each subtree holds.
    uint64_t write(const Value& v) {
        uint64_t index = offsets_.size();
        offsets_.push_back(out_.size());
        if (writeScalar(v)) {
        } else if (auto a = v.arrayValue()) {
            marker(0xA0, a->size());
            size_t refs = out_.size();
            // Room for the references is filled with zeros first, because the children are
            // appended behind it and their numbers are known only as they are written.
            out_.append(a->size() * refSize_, '\0');
            // The place to patch is kept as an index and not a pointer, since writing the child
            // can make out_ reallocate.
            for (size_t i = 0; i < a->size(); ++i) patchRef(refs + i * refSize_, write((*a)[i]));
        } else {
            // Whatever is neither scalar nor array is taken to be a dictionary here, without a
            // null check.
            const auto& d = *v.dictionaryValue();
            marker(0xD0, d.size());
            size_t refs = out_.size();
            out_.append(2 * d.size() * refSize_, '\0');
            size_t i = 0;
            for (const auto& [key, item] : d) {
                uint64_t keyIndex = offsets_.size();
                offsets_.push_back(out_.size());
                writeString(key);
                patchRef(refs + i * refSize_, keyIndex);
                // Keys and values are written alternately, but their references form two blocks,
                // keys first. With three members and one-byte references, member 1 has its key at
                // refs + 1 and its value at refs + 4.
                patchRef(refs + (d.size() + i) * refSize_, write(item));
                ++i;
            }
        }
        return index;
    }

    void patchRef(size_t at, uint64_t ref) {
        for (int i = refSize_ - 1; i >= 0; --i) {
            out_[at + static_cast<size_t>(refSize_ - 1 - i)] = static_cast<char>((ref >> (8 * i)) & 0xFF);
        }
    }

    std::vector<uint64_t> offsets_;
    size_t objectCount_ = 0;
    int refSize_ = 1;
};

// ---- decoding ----

class Reader {
public:
    // The bytes are not copied, so the caller's buffer must outlive the Reader.
    Reader(const uint8_t* bytes, size_t length) : b_(bytes), n_(length) {}

    Value run() {
        validate();
        return object(top_, 0);
    }

    // Reads and checks the trailer; the objects are read when asked for.
    void validate() {
        // The smallest size is the 8-byte header plus the 32-byte trailer. Only seven header
        // characters are compared, so the last version digit may vary.
        if (n_ < 8 + 32 || std::memcmp(b_, "bplist0", 7) != 0) throw corrupt("bad header");
        const uint8_t* t = b_ + n_ - 32;
        offsetSize_ = t[6];
        refSize_ = t[7];
        objectCount_ = be(t + 8, 8);
        top_ = be(t + 16, 8);
        tableOffset_ = be(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) throw corrupt("bad trailer");
        if (objectCount_ == 0 || top_ >= objectCount_) throw corrupt("bad trailer");
        // The order matters: the width is known to be nonzero and the table to start before the
        // trailer, so neither the division nor the subtraction can go wrong. Dividing also avoids
        // an overflowing product. With 68 bytes left and two-byte entries, at most 34 objects are
        // accepted.
        if (tableOffset_ < 8 || tableOffset_ > n_ - 32 || objectCount_ > (n_ - 32 - tableOffset_) / offsetSize_)
            throw corrupt("bad offset table");
    }

    uint64_t top() const { return top_; }

    // The marker's type bits of an object.
    uint8_t typeOf(uint64_t index) const {
        uint64_t at = offsetOf(index);
        need(at, 1);
        return b_[at] & 0xF0;
    }

    // The references a container holds: an array's items, or a
    // dictionary's keys followed by its values.
    std::vector<uint64_t> references(uint64_t index, uint8_t expectedType) const {
        uint64_t at = offsetOf(index);
        need(at, 1);
        uint8_t m = b_[at++];
        if ((m & 0xF0) != expectedType) throw corrupt("unexpected object");
        // length() moves `at` past a separate length integer, so afterwards `at` stands on the
        // first reference in both length forms.
        uint64_t count = length(at, m & 0x0F);
        // Bounding the count before multiplying keeps the sizes below from wrapping to a small
        // number that need() would accept.
        if (count > objectCount_ * 2) throw corrupt("bad container");
        const uint64_t refs = expectedType == 0xD0 ? 2 * count : count;
        need(at, refs * refSize_);
        std::vector<uint64_t> out;
        out.reserve(refs);
        for (uint64_t i = 0; i < refs; ++i) {
            uint64_t ref = be(b_ + at + i * refSize_, refSize_);
            if (ref >= objectCount_) throw corrupt("bad object reference");
            out.push_back(ref);
        }
        return out;
    }

    Value objectAt(uint64_t index) {
        // Each call starts with a full allowance, so walking a large document object by object
        // does not add up to the limit.
        decoded_ = 0;
        decodedBytes_ = 0;
        return object(index, 0);
    }

private:
    // Does no bounds check; callers first establish the range through need() or validate().
    uint64_t be(const uint8_t* p, size_t bytes) const {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
        return v;
    }

    uint64_t offsetOf(uint64_t index) const {
        if (index >= objectCount_) throw corrupt("bad object reference");
        uint64_t off = be(b_ + tableOffset_ + index * offsetSize_, offsetSize_);
        // An object must start after the header and before the offset table, so a table entry
        // cannot lead into the table or the trailer.
        if (off < 8 || off >= tableOffset_) throw corrupt("bad object offset");
        return off;
    }

    void need(uint64_t at, uint64_t bytes) const {
        // Compares with the space left instead of adding, because `at + bytes` could wrap for a
        // huge length. An object may end exactly where the table begins.
        if (at > tableOffset_ || bytes > tableOffset_ - at) throw corrupt("object runs past its end");
    }

    // Objects named over and over decode into far more memory than the file
    // takes: a large string or data object, which no object count bounds, or
    // layers of arrays beside an offset table long enough for the object
    // count to allow them. What the decoded values take (each value, and the
    // bytes of its string or data) stays within a generous multiple of the
    // file's own size.
    void spend(uint64_t bytes) {
        // A 100-byte file may use 6,400 + 1,048,576 bytes. decodedBytes_ never passes the budget,
        // so the subtraction cannot wrap.
        const uint64_t budget = uint64_t{n_} * 64 + (uint64_t{1} << 20);
        if (bytes > budget - decodedBytes_) throw corrupt("too many references");
        decodedBytes_ += bytes;
    }

    // Reads a length that may follow the marker as an integer object.
    uint64_t length(uint64_t& at, uint8_t low) const {
        if (low != 0x0F) return low;
        need(at, 1);
        uint8_t m = b_[at];
        if ((m & 0xF0) != 0x10) throw corrupt("bad length");
        // The low four bits are a power of two: 11 01 2C means two bytes holding 300, and `at`
        // moves on by three.
        uint64_t bytes = uint64_t{1} << (m & 0x0F);
        if (bytes > 8) throw corrupt("bad length");
        need(at + 1, bytes);
        uint64_t len = be(b_ + at + 1, bytes);
        at += 1 + bytes;
        return len;
    }

    Value object(uint64_t index, int depth) {
        // An array that contains itself is also stopped here, or by the object count below when it
        // branches widely.
        if (depth > kMaxDepth) throw corrupt("nesting too deep");
        // Shared references could make a small file decode into a huge tree.
        if (++decoded_ > objectCount_ * 64 + 1024) throw corrupt("too many references");
        spend(sizeof(Value));
        uint64_t at = offsetOf(index);
        need(at, 1);
        uint8_t m = b_[at++];
        uint8_t type = m & 0xF0, low = m & 0x0F;
        switch (type) {
        case 0x00:
            if (low == 0x08) return Value(false);
            if (low == 0x09) return Value(true);
            throw corrupt("unsupported object");
        case 0x10: {
            uint64_t bytes = uint64_t{1} << low;
            if (bytes > 16) throw corrupt("bad integer");
            need(at, bytes);
            if (bytes == 16) {
                // Sixteen bytes hold what eight cannot; the program's
                // integers are eight bytes, signed, so only a value they can
                // hold is read, never another one.
                const uint64_t high = be(b_ + at, 8), lowBits = be(b_ + at + 8, 8);
                // The upper half must be the sign extension of the lower: all zeros before a lower
                // half up to 2^63 - 1, or all ones before one with its top bit set. Sixteen FF
                // bytes give -1, while 2^63 is refused.
                const bool fits = (high == 0 && lowBits <= uint64_t(INT64_MAX)) ||
                                  (high == UINT64_MAX && lowBits > uint64_t(INT64_MAX));
                if (!fits) throw corrupt("integer out of range");
                return Value(static_cast<int64_t>(lowBits));
            }
            uint64_t v = be(b_ + at, bytes);
            // Shorter forms are zero-extended, so a single FF byte reads as 255; only eight bytes
            // can give a negative number.
            return Value(static_cast<int64_t>(v));
        }
        case 0x20: {
            if (low == 2) {
                need(at, 4);
                uint32_t bits = static_cast<uint32_t>(be(b_ + at, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                return Value(static_cast<double>(f));
            }
            if (low != 3) throw corrupt("bad real");
            need(at, 8);
            uint64_t bits = be(b_ + at, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return Value(d);
        }
        case 0x30: {
            if (low != 3) throw corrupt("bad date");
            need(at, 8);
            uint64_t bits = be(b_ + at, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            // NaN and infinity have no integer form, and 1e12 seconds is 1e18 microseconds, which
            // still fits the 64-bit count that dateFromSeconds() makes.
            if (!std::isfinite(d) || std::fabs(d) > 1e12) throw corrupt("bad date");
            return Value(dateFromSeconds(d + kReferenceDateOffset));
        }
        case 0x40: {
            uint64_t len = length(at, low);
            need(at, len);
            // Charged before the copy is made, so input over the budget is refused without
            // allocating for it.
            spend(len);
            return Value(Data(b_ + at, b_ + at + len));
        }
        case 0x50: {
            uint64_t len = length(at, low);
            need(at, len);
            spend(len);
            return Value(std::string(reinterpret_cast<const char*>(b_ + at), len));
        }
        case 0x60: {
            uint64_t units = length(at, low);
            // Without this, a length of 2^63 units would double to 0 and pass need().
            if (units > (tableOffset_ / 2)) throw corrupt("bad string");
            need(at, units * 2);
            spend(units * 2);
            std::string out;
            for (uint64_t i = 0; i < units; ++i) {
                uint32_t c = static_cast<uint32_t>(be(b_ + at + 2 * i, 2));
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, and
                // the extra step skips the second half. A half without its partner is handed on as
                // it stands.
                if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
                    uint32_t lowUnit = static_cast<uint32_t>(be(b_ + at + 2 * (i + 1), 2));
                    if (lowUnit >= 0xDC00 && lowUnit < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (lowUnit - 0xDC00);
                        ++i;
                    }
                }
                utf8::append(out, c);
            }
            return Value(std::move(out));
        }
        case 0x80: {
            // The low bits hold the byte count minus one, so 0x81 is followed by two bytes. The
            // result is an ordinary integer Value, and encoding it again writes an integer object.
            need(at, uint64_t{low} + 1);
            return Value(static_cast<int64_t>(be(b_ + at, uint64_t{low} + 1)));
        }
        case 0xA0: {
            uint64_t count = length(at, low);
            if (count > objectCount_ * 2) throw corrupt("bad array");
            need(at, count * refSize_);
            Array out;
            out.reserve(count);
            // The references need no check here, since offsetOf() refuses an out-of-range number
            // in the recursive call.
            for (uint64_t i = 0; i < count; ++i) out.push_back(object(be(b_ + at + i * refSize_, refSize_), depth + 1));
            return Value(std::move(out));
        }
        case 0xD0: {
            uint64_t count = length(at, low);
            if (count > objectCount_) throw corrupt("bad dictionary");
            need(at, 2 * count * refSize_);
            Dictionary out;
            for (uint64_t i = 0; i < count; ++i) {
                Value key = object(be(b_ + at + i * refSize_, refSize_), depth + 1);
                if (!key.stringValue()) throw corrupt("dictionary key is not a string");
                // When a key occurs twice, the later value replaces the earlier one.
                out[*key.stringValue()] = object(be(b_ + at + (count + i) * refSize_, refSize_), depth + 1);
            }
            return Value(std::move(out));
        }
        default:
            throw corrupt("unsupported object");
        }
    }

    const uint8_t* b_;
    size_t n_;
    uint64_t offsetSize_ = 0, refSize_ = 0, objectCount_ = 0, tableOffset_ = 0, top_ = 0;
    uint64_t decoded_ = 0;
    uint64_t decodedBytes_ = 0;
};

}  // namespace

bool looksBinary(const void* bytes, size_t length) {
    // The length test comes first so that memcmp never reads past a shorter buffer.
    return length >= 8 && std::memcmp(bytes, "bplist0", 7) == 0;
}

Value decode(const void* bytes, size_t length) {
    return Reader(static_cast<const uint8_t*>(bytes), length).run();
}

std::string encode(const Value& value) { return Writer().run(value); }

// ---- object by object ----

class StreamWriter::Bytes : public ObjectBytes {
public:
    // References are written once and never patched, so their width has to come from the announced
    // bound: a bound of 300 gives two-byte references even if only ten objects follow.
    explicit Bytes(uint64_t objectBound) : refSize_(refSizeFor(objectBound)), bound_(objectBound) { out_ = "bplist00"; }

    // Starts the next object; returns its number.
    ObjectRef begin() {
        closeLast();
        // Keeps every object number below the bound, and so within the reference width chosen from
        // it.
        if (lengths_.size() >= bound_) throw std::logic_error("more objects than announced");
        start_ = out_.size();
        open_ = true;
        lengths_.push_back(0);
        return lengths_.size() - 1;
    }

    // Members go first and the container last, so its number is the highest of its subtree. For
    // {"a": 1, "b": 2} the keys and values take numbers 0 to 3 from a fresh writer, and the
    // dictionary 4.
    ObjectRef value(const Value& v) {
        if (auto a = v.arrayValue()) {
            std::vector<ObjectRef> items;
            items.reserve(a->size());
            for (const auto& item : *a) items.push_back(value(item));
            return array(items);
        }
        if (auto d = v.dictionaryValue()) {
            std::vector<std::pair<ObjectRef, ObjectRef>> members;
            members.reserve(d->size());
            for (const auto& [key, item] : *d) {
                ObjectRef k = string(key);
                members.emplace_back(k, value(item));
            }
            return dictionary(members);
        }
        ObjectRef ref = begin();
        writeScalar(v);
        return ref;
    }

    ObjectRef string(const std::string& text) {
        ObjectRef ref = begin();
        writeString(text);
        return ref;
    }

    ObjectRef integer(int64_t number) {
        ObjectRef ref = begin();
        writeIntBody(number);
        return ref;
    }

    ObjectRef data(const uint8_t* bytes, size_t length) {
        ObjectRef ref = begin();
        marker(0x40, length);
        out_.append(reinterpret_cast<const char*>(bytes), length);
        return ref;
    }

    ObjectRef array(const std::vector<ObjectRef>& items) {
        ObjectRef ref = begin();
        marker(0xA0, items.size());
        for (ObjectRef item : items) putRef(item, ref);
        return ref;
    }

    ObjectRef dictionary(const std::vector<std::pair<ObjectRef, ObjectRef>>& members) {
        ObjectRef ref = begin();
        marker(0xD0, members.size());
        // All keys come before all values, the layout that Reader::references() and object()
        // expect.
        for (const auto& member : members) putRef(member.first, ref);
        for (const auto& member : members) putRef(member.second, ref);
        return ref;
    }

    std::string finish(ObjectRef top) {
        closeLast();
        if (top >= lengths_.size()) throw std::logic_error("no such object");
        std::vector<uint64_t> offsets;
        offsets.reserve(lengths_.size());
        // The first object starts right after the 8-byte header. Lengths 2 and 3 give offsets 8
        // and 10, with the table at 13.
        uint64_t offset = 8;
        for (uint32_t length : lengths_) {
            offsets.push_back(offset);
            offset += length;
        }
        // Calling finish() again straight afterwards throws, because no object number is valid any
        // more.
        lengths_ = {};
        writeTrailer(offsets, refSize_, top);
        return std::move(out_);
    }

private:
    void closeLast() {
        if (!open_) return;
        // For a container this covers only its marker, length and references, as its members were
        // closed earlier. The limit comes from the 32-bit length entries.
        const uint64_t length = out_.size() - start_;
        if (length > UINT32_MAX) throw std::length_error("property list object too large");
        lengths_.back() = static_cast<uint32_t>(length);
        open_ = false;
    }

    // A reference to an object written before the container `self`.
    void putRef(ObjectRef item, ObjectRef self) {
        // Since a container can name only lower numbers, the finished list cannot contain a cycle.
        if (item >= self) throw std::logic_error("reference to an object not yet written");
        putBigEndian(item, refSize_);
    }

    int refSize_;
    uint64_t bound_;
    std::vector<uint32_t> lengths_;  // one per object; offsets follow from them
    size_t start_ = 0;
    bool open_ = false;
};

StreamWriter::StreamWriter(uint64_t objectBound) : bytes_(std::make_unique<Bytes>(objectBound)) {}
// Defined here because unique_ptr needs the complete Bytes type to destroy it, and the header only
// declares it.
StreamWriter::~StreamWriter() = default;
ObjectRef StreamWriter::value(const Value& value) { return bytes_->value(value); }
ObjectRef StreamWriter::string(const std::string& text) { return bytes_->string(text); }
ObjectRef StreamWriter::integer(int64_t number) { return bytes_->integer(number); }
ObjectRef StreamWriter::data(const uint8_t* bytes, size_t length) { return bytes_->data(bytes, length); }
ObjectRef StreamWriter::array(const std::vector<ObjectRef>& items) { return bytes_->array(items); }
ObjectRef StreamWriter::dictionary(const std::vector<std::pair<ObjectRef, ObjectRef>>& members) {
    return bytes_->dictionary(members);
}
std::string StreamWriter::finish(ObjectRef top) { return bytes_->finish(top); }

class Document::Reader : public binary::Reader {
public:
    using binary::Reader::Reader;
};

// Only the trailer is checked on construction; a malformed object throws when it is first asked
// for. The buffer is borrowed and must outlive the Document.
Document::Document(const void* bytes, size_t length)
    : reader_(std::make_unique<Reader>(static_cast<const uint8_t*>(bytes), length)) {
    reader_->validate();
}
Document::~Document() = default;
ObjectRef Document::top() const { return reader_->top(); }
bool Document::isDictionary(ObjectRef ref) const { return reader_->typeOf(ref) == 0xD0; }
bool Document::isArray(ObjectRef ref) const { return reader_->typeOf(ref) == 0xA0; }

// Members keep the file's order, and a repeated key appears once per occurrence, unlike in a
// decoded Dictionary. Only the keys are decoded; with three members, key 1 is refs[1] and its
// value refs[4].
std::vector<std::pair<std::string, ObjectRef>> Document::dictionaryMembers(ObjectRef ref) const {
    std::vector<uint64_t> refs = reader_->references(ref, 0xD0);
    const size_t count = refs.size() / 2;
    std::vector<std::pair<std::string, ObjectRef>> members;
    members.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Value key = reader_->objectAt(refs[i]);
        if (!key.stringValue()) throw corrupt("dictionary key is not a string");
        members.emplace_back(*key.stringValue(), refs[count + i]);
    }
    return members;
}

std::vector<ObjectRef> Document::arrayItems(ObjectRef ref) const { return reader_->references(ref, 0xA0); }
// Although const, this resets and advances the counters in the shared Reader, as
// dictionaryMembers() does, so threads sharing one Document must take turns.
Value Document::value(ObjectRef ref) const { return reader_->objectAt(ref); }

}  // namespace moorwick::plist::binary
