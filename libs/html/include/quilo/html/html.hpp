#pragma once
// A page's HTML as a tree, parsed as browsers parse it (HTML5 tree construction), within
// bounds, so that a hostile page costs bounded time, memory and stack:
// - the text read is capped;
// - start tags nested deeper than a limit as the text writes them are dropped (with their end
//   tags) before the tree is built, whose construction is quadratic in the nesting depth;
// - the parser's own tree is allocated from an arena and dropped with it, never freed by
//   walking it, and our tree is built, walked and freed without recursion;
// - the nodes kept are capped, and elements past a depth hang on their ancestor at that depth
//   (so their text stays), which keeps the cost of walking up from a node small.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::html {

struct Limits {
  std::size_t max_input = 10 * 1024 * 1024;  // bytes read; the rest is dropped
  std::size_t max_nodes = 100'000;           // nodes kept, the document included; later ones are dropped
  std::size_t max_depth = 64;                // element depth kept in the tree
  // Elements opened inside each other as the text writes them; deeper start tags are dropped.
  std::size_t max_tag_nesting = 512;
};

// For `Limits::max_depth`: the tree keeps the page's shape however deep it goes.
inline constexpr std::size_t kAnyDepth = std::numeric_limits<std::size_t>::max();

struct Node {
  enum class Type : std::uint8_t { Document, Element, Text };
  Type type = Type::Element;
  // Elements: the lower-case tag name; SVG and MathML elements inside <svg> and <math> are
  // named "svg:NAME" and "math:NAME".
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // text nodes
  std::int32_t parent = -1;
  std::vector<std::int32_t> children;
  // Taken out (removed) or to be replaced by its children (unwrapped); the lists of children
  // are brought up to date by `compact`, so that removing many siblings stays linear.
  bool removed = false;
  bool unwrapped = false;

  bool is(std::string_view name) const { return type == Type::Element && tag == name; }
  [[nodiscard]] std::optional<std::string_view> attr(std::string_view name) const;
  void set_attr(std::string_view name, std::string value);
  void remove_attr(std::string_view name);
};

class Document {
 public:
  std::vector<Node> nodes;  // nodes[0] is the document

  static constexpr std::int32_t kRoot = 0;
  Node& operator[](std::int32_t id) { return nodes[static_cast<std::size_t>(id)]; }
  const Node& operator[](std::int32_t id) const { return nodes[static_cast<std::size_t>(id)]; }

  // The first element of that tag in document order (-1 without one).
  std::int32_t find_first(std::string_view tag, std::int32_t from = kRoot) const;
  // Every element of that tag below `from`, in document order.
  std::vector<std::int32_t> find_all(std::string_view tag, std::int32_t from = kRoot) const;
  // Elements below `from` (included) in document order.
  std::vector<std::int32_t> elements(std::int32_t from = kRoot) const;
  // The text below a node, white space as in the source.
  std::string text_of(std::int32_t id) const;
  // Takes a node out of the tree (it stays in `nodes`). Traversals skip it at once; lists of
  // children still name it until `compact`.
  void detach(std::int32_t id);
  // Marks a node to be replaced by its children at the next `compact`.
  void unwrap(std::int32_t id);
  // Drops removed nodes from the lists of children and splices unwrapped ones; linear.
  void compact(std::int32_t from = kRoot);
  // Whether a node lies below `ancestor` (itself included) and has not been removed.
  bool is_inside(std::int32_t id, std::int32_t ancestor) const;
  std::int32_t depth(std::int32_t id) const;
  std::int32_t add_node(Node node);
  void append_child(std::int32_t parent, std::int32_t child);
};

// Parses text as a whole HTML document (html, head and body supplied when missing). Bytes
// that are not UTF-8 become U+FFFD. When memory runs out inside the parser, the document is
// empty.
Document parse(std::string_view text, const Limits& limits = {});

// HTML serialisation of a node's children, or of the node with them.
std::string inner_html(const Document& doc, std::int32_t id);
std::string outer_html(const Document& doc, std::int32_t id);
// Text escaped to stand between tags.
std::string escape_text(std::string_view text);

}  // namespace quilo::html
