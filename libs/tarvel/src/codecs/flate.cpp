// FlateDecode over zlib's raw inflater.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "tarvel/codecs/decoders.hpp"

namespace tarvel {
namespace {

constexpr const char* kFlate = "FlateDecode";

[[nodiscard]] DecodeResult corrupt(std::vector<std::uint8_t> out, std::string message) {
  return std::unexpected(DecodeFailure{std::move(out), CodecError::corrupt(kFlate, std::move(message))});
}

[[nodiscard]] DecodeResult over_limit(std::uint64_t limit) {
  return std::unexpected(DecodeFailure{{}, CodecError::limit_exceeded(limit)});
}

// Owns a raw inflate stream so every exit path ends it.
struct RawInflater {
  z_stream zs{};
  bool ok = false;
  RawInflater() { ok = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~RawInflater() {
    if (ok) inflateEnd(&zs);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
};

}  // namespace

DecodeResult inflate_limited(std::span<const std::uint8_t> input, std::uint64_t limit) {
  limit = std::min(limit, MAX_DECODE_LIMIT);
  RawInflater inf;
  std::vector<std::uint8_t> out;
  if (!inf.ok) return corrupt(std::move(out), "deflate decompression error");

  std::size_t in_pos = 0;  // bytes of input handed to zlib so far
  std::size_t produced = 0;
  const std::uint64_t in_len = input.size();
  for (;;) {
    if (produced == out.size()) {
      if (out.size() > limit) return over_limit(limit);
      const std::uint64_t room = limit + 1 - out.size();
      const std::uint64_t step = std::max<std::uint64_t>({out.size(), 2 * in_len, 4096});
      out.resize(out.size() + std::min(room, step));
    }
    // zlib counts in 32-bit units: hand it the input in slices.
    if (inf.zs.avail_in == 0 && in_pos < input.size()) {
      const std::size_t slice = std::min<std::size_t>(input.size() - in_pos, 1u << 30);
      inf.zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
      inf.zs.avail_in = static_cast<uInt>(slice);
      in_pos += slice;
    }
    const std::size_t free_space = std::min<std::size_t>(out.size() - produced, 1u << 30);
    inf.zs.next_out = out.data() + produced;
    inf.zs.avail_out = static_cast<uInt>(free_space);
    const uInt avail_in_before = inf.zs.avail_in;
    const int rc = inflate(&inf.zs, Z_NO_FLUSH);
    const std::size_t consumed = avail_in_before - inf.zs.avail_in;
    const std::size_t wrote = free_space - inf.zs.avail_out;
    produced += wrote;
    if (produced > limit) return over_limit(limit);
    if (rc == Z_STREAM_END) {
      out.resize(produced);
      return out;
    }
    if (rc == Z_NEED_DICT) {
      out.resize(produced);
      return corrupt(std::move(out), "deflate decompression error: requires a dictionary");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.resize(produced);
      if (inf.zs.msg != nullptr) {
        return corrupt(std::move(out), std::string("deflate decompression error: ") + inf.zs.msg);
      }
      return corrupt(std::move(out), "deflate decompression error");
    }
    const bool input_used_up = inf.zs.avail_in == 0 && in_pos == input.size();
    const bool stalled = consumed == 0 && wrote == 0;
    if ((input_used_up || stalled) && produced < out.size()) {
      out.resize(produced);
      return corrupt(std::move(out), "unexpected end of deflate data");
    }
  }
}

DecodeResult flate_decode(std::span<const std::uint8_t> input, std::uint64_t limit) {
  const bool zlib_header = input.size() >= 2 && (input[0] & 0x8F) == 0x08 &&
                           (static_cast<unsigned>(input[0]) * 256 + input[1]) % 31 == 0;
  if (!zlib_header) return inflate_limited(input, limit);
  if ((input[1] & 0x20) != 0) return corrupt({}, "zlib preset dictionary is not allowed in PDF");
  DecodeResult first = inflate_limited(input.subspan(2), limit);
  if (first || !first.error().partial.empty() || first.error().error.kind != CodecErrorKind::Corrupt) {
    return first;
  }
  // Nothing came out after the header: the two bytes may have been deflate data that only looked
  // like a header.
  DecodeResult second = inflate_limited(input, limit);
  if (second || second.error().error.kind == CodecErrorKind::LimitExceeded) return second;
  return first;
}

}  // namespace tarvel
