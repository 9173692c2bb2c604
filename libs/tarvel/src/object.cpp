#include "tarvel/object.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

namespace tarvel {
namespace {

// SipHash-1-3 with process-wide random keys: keys of large dictionaries come from the
// file, so the index must not be open to chosen collisions.
struct SipKeys {
  std::uint64_t k0, k1;
};

const SipKeys& process_keys() {
  static const SipKeys keys = [] {
    std::random_device rd;
    auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return SipKeys{word(), word()};
  }();
  return keys;
}

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t siphash13(std::string_view data, const SipKeys& k) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k.k0;
  std::uint64_t v1 = 0x646f72616e646f6dull ^ k.k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k.k0;
  std::uint64_t v3 = 0x7465646279746573ull ^ k.k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j) b |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct KeyHash {
  std::size_t operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(siphash13(key, process_keys()));
  }
  using is_transparent = void;
};
struct KeyEq {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  using is_transparent = void;
};

constexpr std::size_t kIndexFrom = 31;  // the 32nd key builds the index

}  // namespace

struct Dictionary::KeyIndex {
  std::unordered_map<std::string, std::size_t, KeyHash, KeyEq> map;
};

Dictionary::Dictionary() = default;
Dictionary::~Dictionary() = default;
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept = default;

Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_) {
  if (other.index_) index_ = std::make_unique<KeyIndex>(*other.index_);
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    Dictionary copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::size_t Dictionary::size() const noexcept { return entries_.size(); }
std::vector<DictEntry>::const_iterator Dictionary::begin() const noexcept { return entries_.begin(); }
std::vector<DictEntry>::const_iterator Dictionary::end() const noexcept { return entries_.end(); }

std::optional<std::size_t> Dictionary::find(std::string_view key) const {
  if (index_) {
    auto it = index_->map.find(key);
    if (it == index_->map.end() || it->second >= entries_.size()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].key == key) return i;
  return std::nullopt;
}

const Object* Dictionary::get(std::string_view key) const {
  auto pos = find(key);
  return pos ? &entries_[*pos].value : nullptr;
}

Object* Dictionary::get_mut(std::string_view key) {
  auto pos = find(key);
  return pos ? &entries_[*pos].value : nullptr;
}

void Dictionary::set(std::string key, Object value) {
  if (auto pos = find(key)) {
    entries_[*pos].value = std::move(value);
    return;
  }
  const std::size_t n = entries_.size();
  if (index_) {
    index_->map.emplace(key, n);
  } else if (n >= kIndexFrom) {
    auto index = std::make_unique<KeyIndex>();
    index->map.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) index->map.emplace(entries_[i].key, i);
    index->map.emplace(key, n);
    index_ = std::move(index);
  }
  entries_.push_back(DictEntry{std::move(key), std::move(value)});
}

std::optional<Object> Dictionary::remove(std::string_view key) {
  auto pos = find(key);
  if (!pos) return std::nullopt;
  if (index_) {
    auto it = index_->map.find(key);
    if (it != index_->map.end()) index_->map.erase(it);
    for (auto& [k, p] : index_->map)
      if (p > *pos) --p;
  }
  Object value = std::move(entries_[*pos].value);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*pos));
  return value;
}

bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }

ByteView Stream::data() const noexcept {
  if (!buffer || end < start || end > buffer->size()) return {};
  return ByteView(buffer->data() + start, end - start);
}

bool operator==(const Stream& a, const Stream& b) {
  if (!(a.dict == b.dict)) return false;
  auto da = a.data();
  auto db = b.data();
  return da.size() == db.size() && std::equal(da.begin(), da.end(), db.begin());
}

std::optional<bool> Object::as_bool() const noexcept {
  if (auto* v = std::get_if<1>(&value_)) return *v;
  return std::nullopt;
}
std::optional<std::int64_t> Object::as_integer() const noexcept {
  if (auto* v = std::get_if<2>(&value_)) return *v;
  return std::nullopt;
}
std::optional<double> Object::as_real() const noexcept {
  if (auto* v = std::get_if<3>(&value_)) return *v;
  return std::nullopt;
}
std::optional<ObjectId> Object::as_reference() const noexcept {
  if (auto* v = std::get_if<9>(&value_)) return *v;
  return std::nullopt;
}

bool Object::is_name(std::string_view bytes) const noexcept {
  auto* n = as_name();
  return n && n->bytes == bytes;
}

std::optional<std::int64_t> whole_number_of(double v) noexcept {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> Object::whole_number() const noexcept {
  if (auto* v = std::get_if<2>(&value_)) return *v;
  if (auto* r = std::get_if<3>(&value_)) return whole_number_of(*r);
  return std::nullopt;
}

const Dictionary* Object::dictionary_or_stream_dict() const noexcept {
  if (auto* d = as_dictionary()) return d;
  if (auto* s = as_stream()) return &s->dict;
  return nullptr;
}

}  // namespace tarvel
