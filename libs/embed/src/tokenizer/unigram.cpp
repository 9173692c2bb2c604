#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "quilo/embed/tokenizer.hpp"

namespace quilo::embed {

// The vocabulary as a byte trie: each node's children lie side by side, sorted by byte, so a walk
// from one start position visits each candidate piece once and stops where no piece continues.
struct UnigramModel::Trie {
  struct Node {
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::int64_t id = -1;  // the piece ending here, if any
  };
  std::vector<Node> nodes;
  std::vector<unsigned char> labels;  // the byte leading to each node

  std::int64_t child(std::uint32_t node, unsigned char byte) const {
    const Node& n = nodes[node];
    auto first = labels.begin() + n.first_child;
    auto last = first + n.child_count;
    auto it = std::lower_bound(first, last, byte);
    if (it == last || *it != byte) return -1;
    return static_cast<std::int64_t>(it - labels.begin());
  }
};

namespace {

// Built breadth first from the sorted distinct pieces, so all children of a node are appended
// together; no recursion, however long a piece is.
std::unique_ptr<UnigramModel::Trie> build_trie(
    const std::unordered_map<std::string, std::pair<std::uint32_t, double>>& piece_map) {
  std::vector<const std::pair<const std::string, std::pair<std::uint32_t, double>>*> keys;
  keys.reserve(piece_map.size());
  for (const auto& entry : piece_map) keys.push_back(&entry);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->first < b->first; });

  auto trie = std::make_unique<UnigramModel::Trie>();
  trie->nodes.emplace_back();
  trie->labels.push_back(0);
  struct Work {
    std::uint32_t node;
    std::size_t lo, hi, depth;
  };
  std::vector<Work> queue{{0, 0, keys.size(), 0}};
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const Work w = queue[q];
    std::size_t i = w.lo;
    if (i < w.hi && keys[i]->first.size() == w.depth) {
      trie->nodes[w.node].id = keys[i]->second.first;
      ++i;
    }
    const auto first_child = static_cast<std::uint32_t>(trie->nodes.size());
    std::uint32_t count = 0;
    while (i < w.hi) {
      const auto byte = static_cast<unsigned char>(keys[i]->first[w.depth]);
      std::size_t j = i + 1;
      while (j < w.hi && static_cast<unsigned char>(keys[j]->first[w.depth]) == byte) ++j;
      const auto child = static_cast<std::uint32_t>(trie->nodes.size());
      trie->nodes.emplace_back();
      trie->labels.push_back(byte);
      queue.push_back({child, i, j, w.depth + 1});
      ++count;
      i = j;
    }
    trie->nodes[w.node].first_child = first_child;
    trie->nodes[w.node].child_count = count;
  }
  return trie;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t char_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

UnigramModel::UnigramModel(std::vector<Entry> vocab, std::uint32_t unk_id) : unk_id_(unk_id) {
  double lowest = std::numeric_limits<double>::infinity();
  for (const auto& e : vocab) {
    if (!std::isnan(e.score)) lowest = std::min(lowest, e.score);
  }
  // With no usable score at all the unknown token still scores below every real piece.
  unk_score_ = (std::isinf(lowest) ? 0.0 : lowest) - 10.0;
  pieces_.reserve(vocab.size());
  scores_.reserve(vocab.size());
  piece_map_.reserve(vocab.size());
  for (std::size_t k = 0; k < vocab.size(); ++k) {
    auto& e = vocab[k];
    max_piece_bytes_ = std::max(max_piece_bytes_, e.piece.size());
    piece_map_.insert_or_assign(e.piece, std::pair{static_cast<std::uint32_t>(k), e.score});
    scores_.push_back(e.score);
    pieces_.push_back(std::move(e.piece));
  }
  trie_ = build_trie(piece_map_);
}

UnigramModel::UnigramModel(UnigramModel&&) noexcept = default;
UnigramModel::~UnigramModel() = default;

std::optional<std::uint32_t> UnigramModel::token_to_id(std::string_view piece) const {
  auto it = piece_map_.find(std::string(piece));
  if (it == piece_map_.end()) return std::nullopt;
  return it->second.first;
}

std::optional<std::string_view> UnigramModel::id_to_token(std::uint32_t id) const {
  if (id >= pieces_.size()) return std::nullopt;
  return pieces_[id];
}

std::optional<double> UnigramModel::score(std::uint32_t id) const {
  if (id == unk_id_) return unk_score_;
  if (id >= scores_.size()) return std::nullopt;
  return scores_[id];
}

std::vector<Token> UnigramModel::tokenize(std::string_view text) const {
  const std::size_t n = text.size();
  std::vector<Token> out;
  if (n == 0) return out;
  struct Node {
    bool reached = false;
    std::uint32_t id = 0;
    std::size_t start = 0;
    double score = 0;
  };
  std::vector<Node> lattice(n + 1);
  lattice[0].reached = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());

  auto offer = [&](std::size_t end, std::size_t start, double score, std::uint32_t id) {
    Node& node = lattice[end];
    if (!node.reached || score > node.score) node = Node{true, id, start, score};
  };

  for (std::size_t g = 0; g < n;) {
    const std::size_t c = std::min(char_length(bytes[g]), n - g);
    const double s = lattice[g].score;
    bool single = false;
    if (lattice[g].reached) {
      std::uint32_t node = 0;
      const std::size_t limit = std::min(n, g + max_piece_bytes_);
      for (std::size_t e = g; e < limit;) {
        const std::int64_t next = trie_->child(node, bytes[e]);
        if (next < 0) break;
        node = static_cast<std::uint32_t>(next);
        ++e;
        if (e < n && is_continuation(bytes[e])) continue;
        const std::int64_t id = trie_->nodes[node].id;
        if (id < 0) continue;
        offer(e, g, scores_[id] + s, static_cast<std::uint32_t>(id));
        if (e == g + c) single = true;
      }
      if (!single) offer(g + c, g, s + unk_score_, unk_id_);
    }
    g += c;
  }

  for (std::size_t at = n; at > 0;) {
    const Node& node = lattice[at];
    if (node.id == unk_id_ && !out.empty() && out.back().id == unk_id_) {
      out.back().start = node.start;
    } else {
      out.push_back(Token{node.id, {}, node.start, at});
    }
    at = node.start;
  }
  std::reverse(out.begin(), out.end());
  for (auto& t : out) t.value.assign(text.substr(t.start, t.end - t.start));
  return out;
}

}  // namespace quilo::embed
