// Reading `tokenizer.json`: the model section strictly, the pipeline sections as far as this
// tokenizer uses them, and anything else not at all.

#include <fmt/format.h>

#include <fstream>
#include <unordered_set>

#include "pipeline.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/base/json.hpp"

namespace quilo::embed {

namespace {

using detail::Metaspace;
using detail::Pipeline;
using detail::PrependScheme;
using J = JsonValue;

// A reading failure; its text becomes the reason after the path.
struct Bad {
  std::string reason;
};

constexpr int kMaxDepth = 64;

J parse_strict(auto&& input) {
  std::vector<std::unordered_set<std::string>> keys;
  auto callback = [&](int depth, J::parse_event_t event, J& parsed) {
    if (depth > kMaxDepth) throw Bad{"the JSON is nested too deeply"};
    switch (event) {
      case J::parse_event_t::object_start: keys.emplace_back(); break;
      case J::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case J::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          throw Bad{fmt::format("duplicate field `{}`", parsed.get<std::string>())};
        }
        break;
      default: break;
    }
    return true;
  };
  return J::parse(std::forward<decltype(input)>(input), callback);
}

std::string_view type_name(const J& v) { return v.type_name(); }

const J* member(const J& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

const J& required(const J& obj, std::string_view key) {
  const J* v = member(obj, key);
  if (!v) throw Bad{fmt::format("missing field `{}`", key)};
  return *v;
}

// Called on values of the parsed document only, which outlives every use of the result.
const J& object(const J& v, std::string_view what) {
  if (!v.is_object())
    throw Bad{fmt::format("invalid type: {} for {}, expected an object", type_name(v), what)};
  return v;  // NOLINT(bugprone-return-const-ref-from-parameter)
}

std::string string_of(const J& v, std::string_view what) {
  if (!v.is_string())
    throw Bad{fmt::format("invalid type: {} for `{}`, expected a string", type_name(v), what)};
  return v.get<std::string>();
}

bool bool_of(const J& v, std::string_view what) {
  if (!v.is_boolean())
    throw Bad{fmt::format("invalid type: {} for `{}`, expected a boolean", type_name(v), what)};
  return v.get<bool>();
}

std::uint32_t u32_of(const J& v, std::string_view what) {
  if (!v.is_number_integer() ||
      (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
      v.get<std::uint64_t>() > 0xFFFFFFFFull) {
    throw Bad{fmt::format("invalid value {} for `{}`, expected an unsigned 32-bit integer", v.dump(), what)};
  }
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// ---- pipeline sections ----

std::unique_ptr<detail::Normalizer> read_normalizer(const J& v) {
  object(v, "the normalizer");
  const std::string type = string_of(required(v, "type"), "type");
  if (type == "Sequence") {
    const J& parts = required(v, "normalizers");
    if (!parts.is_array()) throw Bad{"invalid type for `normalizers`, expected a list"};
    std::vector<std::unique_ptr<detail::Normalizer>> list;
    for (const auto& p : parts) list.push_back(read_normalizer(p));
    return std::make_unique<detail::SequenceNormalizer>(std::move(list));
  }
  if (type == "Precompiled") {
    const std::string text = string_of(required(v, "precompiled_charsmap"), "precompiled_charsmap");
    auto blob = base::base64_decode(text);
    std::optional<detail::Precompiled> p;
    if (blob) p = detail::Precompiled::from_blob(std::move(*blob));
    if (!p) throw Bad{"Cannot parse precompiled_charsmap"};
    return std::make_unique<detail::Precompiled>(std::move(*p));
  }
  if (type == "Replace") {
    const J& pattern = object(required(v, "pattern"), "`pattern`");
    std::string content = string_of(required(v, "content"), "content");
    std::expected<std::unique_ptr<detail::Replace>, std::string> r;
    if (const J* s = member(pattern, "String")) {
      r = detail::Replace::literal(string_of(*s, "String"), std::move(content));
    } else if (const J* re = member(pattern, "Regex")) {
      r = detail::Replace::regex(string_of(*re, "Regex"), std::move(content));
    } else {
      throw Bad{"a Replace pattern is neither `String` nor `Regex`"};
    }
    if (!r) throw Bad{r.error()};
    return std::move(*r);
  }
  throw Bad{fmt::format("unsupported normalizer type `{}`", type)};
}

Metaspace read_metaspace(const J& v) {
  Metaspace m;
  m.replacement = string_of(required(v, "replacement"), "replacement");
  if (text::count_code_points(m.replacement) != 1) throw Bad{"a Metaspace replacement must be one character"};
  if (const J* s = member(v, "prepend_scheme")) {
    const std::string scheme = string_of(*s, "prepend_scheme");
    if (scheme == "always") m.prepend = PrependScheme::Always;
    else if (scheme == "first") m.prepend = PrependScheme::First;
    else if (scheme == "never") m.prepend = PrependScheme::Never;
    else throw Bad{fmt::format("unknown prepend_scheme `{}`", scheme)};
  } else if (const J* a = member(v, "add_prefix_space")) {
    m.prepend = bool_of(*a, "add_prefix_space") ? PrependScheme::Always : PrependScheme::Never;
  }
  if (const J* s = member(v, "split")) m.split = bool_of(*s, "split");
  return m;
}

std::vector<Metaspace> read_pre_tokenizer(const J& v) {
  object(v, "the pre-tokenizer");
  const std::string type = string_of(required(v, "type"), "type");
  if (type == "Metaspace") return {read_metaspace(v)};
  if (type == "Sequence") {
    const J& parts = required(v, "pretokenizers");
    if (!parts.is_array()) throw Bad{"invalid type for `pretokenizers`, expected a list"};
    std::vector<Metaspace> out;
    for (const auto& p : parts) {
      for (auto& m : read_pre_tokenizer(p)) out.push_back(std::move(m));
    }
    return out;
  }
  throw Bad{fmt::format("unsupported pre-tokenizer type `{}`", type)};
}

void read_post_processor(const J& v, Pipeline& p) {
  object(v, "the post-processor");
  const std::string type = string_of(required(v, "type"), "type");
  if (type != "TemplateProcessing") throw Bad{fmt::format("unsupported post-processor type `{}`", type)};
  const J& specials = object(required(v, "special_tokens"), "`special_tokens`");
  for (auto it = specials.begin(); it != specials.end(); ++it) {
    const J& entry = object(it.value(), "a special token");
    detail::SpecialTokenIds ids;
    const J& id_list = required(entry, "ids");
    const J& token_list = required(entry, "tokens");
    if (!id_list.is_array() || !token_list.is_array() || id_list.size() != token_list.size()) {
      throw Bad{fmt::format("special token `{}` needs as many ids as tokens", it.key())};
    }
    for (const auto& id : id_list) ids.ids.push_back(u32_of(id, "ids"));
    for (const auto& t : token_list) ids.tokens.push_back(string_of(t, "tokens"));
    p.special_tokens.emplace(it.key(), std::move(ids));
  }
  const J& single = required(v, "single");
  if (!single.is_array()) throw Bad{"invalid type for `single`, expected a list"};
  std::vector<detail::TemplateItem> items;
  for (const auto& piece : single) {
    object(piece, "a template piece");
    if (const J* s = member(piece, "SpecialToken")) {
      std::string id = string_of(required(object(*s, "`SpecialToken`"), "id"), "id");
      if (!p.special_tokens.contains(id))
        throw Bad{fmt::format("missing SpecialToken(s) with id(s) `{}`", id)};
      items.push_back({false, std::move(id)});
    } else if (const J* seq = member(piece, "Sequence")) {
      const std::string id = string_of(required(object(*seq, "`Sequence`"), "id"), "id");
      if (id != "A") throw Bad{fmt::format("a single-sequence template names sequence `{}`", id)};
      items.push_back({true, {}});
    } else {
      throw Bad{"a template piece is neither `SpecialToken` nor `Sequence`"};
    }
  }
  p.single = std::move(items);
}

Metaspace read_decoder(const J& v) {
  object(v, "the decoder");
  const std::string type = string_of(required(v, "type"), "type");
  if (type != "Metaspace") throw Bad{fmt::format("unsupported decoder type `{}`", type)};
  return read_metaspace(v);
}

// ---- the file ----

std::shared_ptr<const Tokenizer> build(const J& file) {
  object(file, "the file");
  const J& model = object(required(file, "model"), "`model`");
  const std::string type = string_of(required(model, "type"), "type");
  const J& vocab = required(model, "vocab");
  if (!vocab.is_array())
    throw Bad{fmt::format("invalid type: {} for `vocab`, expected a list", type_name(vocab))};
  std::vector<UnigramModel::Entry> entries;
  entries.reserve(vocab.size());
  for (std::size_t k = 0; k < vocab.size(); ++k) {
    const J& e = vocab[k];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      throw Bad{fmt::format("vocab entry {} is not a piece and its score", k)};
    }
    entries.push_back({e[0].get<std::string>(), e[1].get<double>()});
  }
  std::optional<std::uint32_t> unk_id;
  if (const J* u = member(model, "unk_id"); u && !u->is_null()) unk_id = u32_of(*u, "unk_id");
  bool byte_fallback = false;
  if (const J* b = member(model, "byte_fallback"); b && !b->is_null())
    byte_fallback = bool_of(*b, "byte_fallback");

  // Pipeline sections are read (and their types checked) before the model is judged.
  auto p = std::make_unique<Pipeline>();
  std::vector<std::pair<std::string, bool>> added;
  if (const J* a = member(file, "added_tokens"); a && !a->is_null()) {
    if (!a->is_array()) throw Bad{"invalid type for `added_tokens`, expected a list"};
    for (const auto& entry : *a) {
      object(entry, "an added token");
      std::string content = string_of(required(entry, "content"), "content");
      bool special = false;
      if (const J* s = member(entry, "special"); s && !s->is_null()) special = bool_of(*s, "special");
      added.emplace_back(std::move(content), special);
    }
  }
  const J* normalizer = member(file, "normalizer");
  const J* pre = member(file, "pre_tokenizer");
  const J* post = member(file, "post_processor");
  const J* decoder = member(file, "decoder");
  if (pre && !pre->is_null()) p->pre_tokenizers = read_pre_tokenizer(*pre);
  if (post && !post->is_null()) read_post_processor(*post, *p);
  if (decoder && !decoder->is_null()) p->decoder = read_decoder(*decoder);

  if (type != "Unigram" || byte_fallback) throw Bad{"not a Unigram model without byte fallback"};
  if (!unk_id) throw Bad{"no unk_id"};
  if (*unk_id >= entries.size()) throw Bad{"unk_id isn't in the vocabulary"};
  UnigramModel unigram(std::move(entries), *unk_id);

  if (normalizer && !normalizer->is_null()) p->normalizer = read_normalizer(*normalizer);

  // Added tokens keep the id their text already has, else take the next one after the
  // vocabulary and the ids given so far.
  std::uint32_t next_id = static_cast<std::uint32_t>(unigram.vocab_size());
  for (auto& [content, special] : added) {
    if (content.empty()) continue;
    bool known = false;
    for (const auto& a : p->added) known = known || (a.content == content && a.special == special);
    if (known) continue;
    std::optional<std::uint32_t> id;
    for (const auto& a : p->added) {
      if (a.content == content) id = a.id;
    }
    if (!id) id = unigram.token_to_id(content);
    if (!id) id = next_id;
    if (*id >= next_id) next_id = *id + 1;
    const auto index = static_cast<std::uint32_t>(p->added.size());
    (special ? p->special_matcher : p->normal_matcher).add(content, index);
    p->added.push_back({std::move(content), *id, special});
  }
  return std::make_shared<const Tokenizer>(std::move(unigram), std::move(p));
}

core::Result<std::shared_ptr<const Tokenizer>> finish(auto&& input, std::string_view label) {
  try {
    return build(parse_strict(std::forward<decltype(input)>(input)));
  } catch (const Bad& bad) {
    return std::unexpected(core::CoreError::invalid(fmt::format("tokenizer {}: {}", label, bad.reason)));
  } catch (const J::exception& e) {
    return std::unexpected(
        core::CoreError::invalid(fmt::format("tokenizer {}: {}", label, json_error_text(e))));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        core::CoreError::invalid(fmt::format("tokenizer {}: not enough memory to read it", label)));
  }
}

}  // namespace

core::Result<std::shared_ptr<const Tokenizer>> read_search_tokenizer(const std::filesystem::path& path) {
  std::ifstream in;
  char buffer[8192];
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  in.open(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return std::unexpected(core::CoreError::from_io(ec));
  }
  return finish(in, path.string());
}

core::Result<std::shared_ptr<const Tokenizer>> parse_search_tokenizer(std::string_view json,
                                                                      std::string_view label) {
  return finish(json, label);
}

}  // namespace quilo::embed
