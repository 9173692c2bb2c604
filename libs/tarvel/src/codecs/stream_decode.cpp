#include "tarvel/codecs/stream_decode.hpp"

#include "tarvel/text/text_string.hpp"

namespace tarvel {
namespace {

std::int64_t parameter(const Dictionary* params, std::string_view key, std::int64_t fallback) {
  if (params == nullptr) return fallback;
  const Object* value = params->get(key);
  if (value == nullptr) return fallback;
  return value->whole_number().value_or(fallback);
}

PdfError decode_error(const CodecError& error) { return PdfError::stream_decode(error.text()); }

}  // namespace

std::vector<FilterStep> filter_steps(const std::vector<std::string_view>& names,
                                     const std::vector<const Dictionary*>& params) {
  std::vector<FilterStep> steps;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (name == "Crypt") continue;  // decryption has already dealt with it
    FilterStep step;
    step.kind = filter_kind_from_name(name);
    if (step.kind == FilterKind::Unknown) {
      const std::string_view shown = name.starts_with('/') ? name.substr(1) : name;
      step.unknown_name = utf8_lossy({reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()});
    }
    const Dictionary* p = i < params.size() ? params[i] : nullptr;
    step.predictor = parameter(p, "Predictor", 1);
    step.colors = parameter(p, "Colors", 1);
    step.bits_per_component = parameter(p, "BitsPerComponent", 8);
    step.columns = parameter(p, "Columns", 1);
    step.early_change = parameter(p, "EarlyChange", 1);
    steps.push_back(std::move(step));
  }
  return steps;
}

PdfResult<Bytes> decode_stream(const Stream& stream, std::uint64_t limit) {
  std::vector<std::string_view> names;
  if (const Object* filter = stream.dict.get("Filter"); filter != nullptr && !filter->is_null()) {
    if (const Name* n = filter->as_name()) {
      names.push_back(n->bytes);
    } else if (const Array* arr = filter->as_array()) {
      for (const Object& item : *arr) {
        const Name* element = item.as_name();
        if (element == nullptr) {
          return std::unexpected(
              decode_error(CodecError::unsupported("/Filter is not a name or an array of names")));
        }
        names.push_back(element->bytes);
      }
    } else {
      return std::unexpected(
          decode_error(CodecError::unsupported("/Filter is not a name or an array of names")));
    }
  }

  std::vector<const Dictionary*> params;
  if (const Object* parms = stream.dict.get("DecodeParms")) {
    if (const Dictionary* d = parms->as_dictionary()) {
      params.push_back(d);
    } else if (const Array* arr = parms->as_array()) {
      for (const Object& item : *arr) params.push_back(item.dictionary_or_stream_dict());
    }
  }

  const std::vector<FilterStep> steps = filter_steps(names, params);
  auto decoded = run_filter_chain(steps, stream.data(), limit);
  if (!decoded) return std::unexpected(decode_error(decoded.error()));
  return std::move(*decoded);
}

}  // namespace tarvel
