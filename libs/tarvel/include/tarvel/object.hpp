#pragma once
// The value model of the toolkit: every value of a PDF file is one `Object`.
// Strings, names and dictionary keys hold raw bytes in std::string (never text);
// stream data stays in a shared buffer (usually the whole file) and is never copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvel {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
using ByteView = std::span<const std::uint8_t>;

// An indirect object's number and generation.
struct ObjectId {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// The variant order is fixed: code that switches on the kind relies on it.
enum class ObjectKind : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Integer = 2,
  Real = 3,
  String = 4,
  Name = 5,
  Array = 6,
  Dictionary = 7,
  Stream = 8,
  Reference = 9,
};

enum class StringFormat : std::uint8_t { Literal = 0, Hexadecimal = 1 };

// A string object: raw bytes and how it was written.
struct PdfString {
  std::string bytes;
  StringFormat format = StringFormat::Literal;
  friend bool operator==(const PdfString&, const PdfString&) = default;
};

// A name object: the bytes without the leading slash.
struct Name {
  std::string bytes;
  friend bool operator==(const Name&, const Name&) = default;
};

class Object;
using Array = std::vector<Object>;
struct DictEntry;

// Ordered key/value pairs with unique keys. Small dictionaries are scanned linearly;
// from the 32nd key on a hash index (keyed per process) is kept beside the entries.
class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;

  // Position of the entry with exactly these key bytes.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const;
  // The value stored under the key, or nullptr. References are not resolved.
  const Object* get(std::string_view key) const;
  Object* get_mut(std::string_view key);
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // Replaces the value of an existing key in place, or appends a new entry.
  void set(std::string key, Object value);
  // Removes the entry and gives its value back.
  std::optional<Object> remove(std::string_view key);

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  const std::vector<DictEntry>& entries() const noexcept { return entries_; }
  std::vector<DictEntry>::const_iterator begin() const noexcept;
  std::vector<DictEntry>::const_iterator end() const noexcept;
  bool has_index() const noexcept { return index_ != nullptr; }
  Dictionary clone() const { return *this; }

  // Deep equality of the entries in order (the index plays no part).
  friend bool operator==(const Dictionary& a, const Dictionary& b);

  struct KeyIndex;

 private:
  std::vector<DictEntry> entries_;
  std::unique_ptr<KeyIndex> index_;
};

// A stream: its dictionary and a range of a shared byte buffer.
class Stream {
 public:
  Stream() = default;
  Stream(Dictionary dict, SharedBytes buffer, std::size_t start, std::size_t end)
      : dict(std::move(dict)), buffer(std::move(buffer)), start(start), end(end) {}

  // The raw (still encoded) bytes; empty when the range does not lie inside the buffer.
  ByteView data() const noexcept;
  Stream clone() const { return *this; }
  friend bool operator==(const Stream& a, const Stream& b);

  Dictionary dict;
  SharedBytes buffer;
  std::size_t start = 0;
  std::size_t end = 0;
};

class Object {
 public:
  using Value = std::variant<std::monostate, bool, std::int64_t, double, PdfString, Name, Array, Dictionary,
                             Stream, ObjectId>;

  Object() = default;
  static Object null() { return Object(); }
  static Object boolean(bool v) { return Object(std::in_place_index<1>, v); }
  static Object integer(std::int64_t v) { return Object(std::in_place_index<2>, v); }
  static Object real(double v) { return Object(std::in_place_index<3>, v); }
  static Object string(std::string bytes, StringFormat format = StringFormat::Literal) {
    return Object(std::in_place_index<4>, PdfString{std::move(bytes), format});
  }
  static Object name(std::string bytes) { return Object(std::in_place_index<5>, Name{std::move(bytes)}); }
  static Object array(Array items) { return Object(std::in_place_index<6>, std::move(items)); }
  static Object dictionary(Dictionary d) { return Object(std::in_place_index<7>, std::move(d)); }
  static Object stream(Stream s) { return Object(std::in_place_index<8>, std::move(s)); }
  static Object reference(ObjectId id) { return Object(std::in_place_index<9>, id); }
  static Object reference(std::uint32_t number, std::uint16_t generation) {
    return reference(ObjectId{number, generation});
  }

  explicit Object(Value value) : value_(std::move(value)) {}
  template <std::size_t I, class... Args>
  explicit Object(std::in_place_index_t<I> tag, Args&&... args) : value_(tag, std::forward<Args>(args)...) {}

  ObjectKind kind() const noexcept { return static_cast<ObjectKind>(value_.index()); }
  bool is_null() const noexcept { return value_.index() == 0; }
  bool is_dictionary() const noexcept { return value_.index() == 7; }
  bool is_stream() const noexcept { return value_.index() == 8; }
  bool is_reference() const noexcept { return value_.index() == 9; }

  // Typed access: nullptr (or nothing) when the object is of another kind.
  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_integer() const noexcept;
  [[nodiscard]] std::optional<double> as_real() const noexcept;
  const PdfString* as_string() const noexcept { return std::get_if<4>(&value_); }
  const Name* as_name() const noexcept { return std::get_if<5>(&value_); }
  const Array* as_array() const noexcept { return std::get_if<6>(&value_); }
  Array* as_array_mut() noexcept { return std::get_if<6>(&value_); }
  const Dictionary* as_dictionary() const noexcept { return std::get_if<7>(&value_); }
  Dictionary* as_dictionary_mut() noexcept { return std::get_if<7>(&value_); }
  const Stream* as_stream() const noexcept { return std::get_if<8>(&value_); }
  Stream* as_stream_mut() noexcept { return std::get_if<8>(&value_); }
  [[nodiscard]] std::optional<ObjectId> as_reference() const noexcept;

  // True for a Name with exactly these bytes.
  bool is_name(std::string_view bytes) const noexcept;
  // An Integer, or a finite Real without fractional part converted with saturation at
  // the signed 64-bit bounds; nothing for every other value.
  [[nodiscard]] std::optional<std::int64_t> whole_number() const noexcept;
  // A Dictionary itself, or a Stream's dictionary; nullptr otherwise.
  const Dictionary* dictionary_or_stream_dict() const noexcept;

  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }
  Object clone() const { return *this; }

  friend bool operator==(const Object& a, const Object& b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

struct DictEntry {
  std::string key;
  Object value;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

// A resolved object handed out by a document; never modified once shared.
using SharedObject = std::shared_ptr<const Object>;

inline SharedObject share(Object object) { return std::make_shared<const Object>(std::move(object)); }

// Saturating conversion of a finite double without fractional part; nothing otherwise.
[[nodiscard]] std::optional<std::int64_t> whole_number_of(double value) noexcept;

}  // namespace tarvel
