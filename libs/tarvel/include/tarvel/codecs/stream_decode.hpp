#pragma once
// Decoding a stream's data through the filter chain its /Filter and /DecodeParms name.

#include <cstdint>
#include <vector>

#include "tarvel/codecs/filters.hpp"
#include "tarvel/error.hpp"
#include "tarvel/object.hpp"

namespace tarvel {

// The decoding steps for a list of filter names and a list of parameter dictionaries (nullptr for
// "no parameters"). A Crypt name is skipped but uses up its position in the parameter list.
std::vector<FilterStep> filter_steps(const std::vector<std::string_view>& names,
                                     const std::vector<const Dictionary*>& params);

// The stream's decoded bytes, never more than `limit` (itself capped at MAX_DECODE_LIMIT). The
// dictionary's values are used as they stand: references in /Filter or /DecodeParms are not
// followed. Damaged data decodes to a shortened result; a limit overrun, a refused filter or a
// chain longer than 8 fails with "stream data could not be decoded: ...".
[[nodiscard]] PdfResult<Bytes> decode_stream(const Stream& stream, std::uint64_t limit);

}  // namespace tarvel
