#include "quilo/ingest/latex/latex.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "quilo/base/text.hpp"

namespace quilo::ingest::latex {

namespace {

bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_sectioning(std::string_view name) {
  return in(name, {"part", "chapter", "section", "subsection", "subsubsection", "paragraph", "subparagraph"});
}

// Commands whose arguments are not text.
bool drops_arguments(std::string_view name) {
  return in(name, {"label",
                   "ref",
                   "eqref",
                   "pageref",
                   "autoref",
                   "cref",
                   "Cref",
                   "nameref",
                   "cite",
                   "citep",
                   "citet",
                   "citealp",
                   "citeauthor",
                   "citeyear",
                   "parencite",
                   "textcite",
                   "autocite",
                   "nocite",
                   "usepackage",
                   "RequirePackage",
                   "documentclass",
                   "input",
                   "include",
                   "subfile",
                   "import",
                   "bibliography",
                   "bibliographystyle",
                   "addbibresource",
                   "includegraphics",
                   "vspace",
                   "hspace",
                   "setlength",
                   "addtolength",
                   "setcounter",
                   "addtocounter",
                   "newcommand",
                   "renewcommand",
                   "providecommand",
                   "newenvironment",
                   "renewenvironment",
                   "DeclareMathOperator",
                   "def",
                   "let",
                   "index",
                   "hypersetup",
                   "graphicspath",
                   "pagestyle",
                   "thispagestyle",
                   "pagenumbering",
                   "bibitem",
                   "newtheorem",
                   "definecolor",
                   "color",
                   "geometry",
                   "url",
                   "email"});
}

// Environments whose content is left out (mathematics, pictures, comments).
bool skips_environment(std::string_view name) {
  std::string_view base = name;
  if (base.ends_with("*")) base.remove_suffix(1);
  return in(base, {"equation", "align", "alignat", "gather", "multline", "flalign", "eqnarray", "displaymath",
                   "math", "tikzpicture", "picture", "comment", "pgfpicture", "filecontents"});
}

// Environments whose content is kept as it is written.
bool verbatim_environment(std::string_view name) {
  return in(name, {"verbatim", "verbatim*", "lstlisting", "minted", "Verbatim", "alltt"});
}

char32_t combining_mark(char32_t accent) {
  switch (accent) {
    case '\'': return 0x301;
    case '`': return 0x300;
    case '^': return 0x302;
    case '"': return 0x308;
    case '~': return 0x303;
    case '=': return 0x304;
    case '.': return 0x307;
    case 'c': return 0x327;
    case 'v': return 0x30C;
    case 'u': return 0x306;
    case 'H': return 0x30B;
    case 'k': return 0x328;
    case 'r': return 0x30A;
    default: return 0;
  }
}

// Letters written as commands.
[[nodiscard]] std::optional<std::string_view> letter_command(std::string_view name) {
  struct Letter {
    std::string_view name, text;
  };
  static constexpr Letter kLetters[] = {
      {"ss", "\xC3\x9F"},
      {"ae", "\xC3\xA6"},
      {"AE", "\xC3\x86"},
      {"oe", "\xC5\x93"},
      {"OE", "\xC5\x92"},
      {"o", "\xC3\xB8"},
      {"O", "\xC3\x98"},
      {"aa", "\xC3\xA5"},
      {"AA", "\xC3\x85"},
      {"l", "\xC5\x82"},
      {"L", "\xC5\x81"},
      {"i", "\xC4\xB1"},
      {"LaTeX", "LaTeX"},
      {"TeX", "TeX"},
      {"ldots", "..."},
      {"dots", "..."},
      {"textendash", "\xE2\x80\x93"},
      {"textemdash", "\xE2\x80\x94"},
      {"S", "\xC2\xA7"},
      {"P", "\xC2\xB6"},
      {"copyright", "\xC2\xA9"},
      {"textbackslash", "\\"},
      {"quad", " "},
      {"qquad", " "},
      {"newline", "\n"},
      {"par", "\n\n"},
      {"item", "\n- "},
  };
  for (const auto& l : kLetters)
    if (l.name == name) return l.text;
  return std::nullopt;
}

// Bounds a heading's fragment inside a heading's fragment: hostile sources nest them deeply.
thread_local int fragment_depth = 0;
constexpr int kMaxFragmentDepth = 8;

// The text with the mark put on its first character, composed where Unicode has the letter.
std::string accented(std::string_view base, char32_t mark) {
  if (base.empty()) return {};
  auto first = text::decode_at(base, 0);
  std::string combined;
  // The dotless letters take accents in place of their dots.
  char32_t letter = first.value == 0x131 ? U'i' : first.value == 0x237 ? U'j' : first.value;
  text::append_utf8(combined, letter);
  text::append_utf8(combined, mark);
  return text::normalize(combined, text::NormalForm::Nfc) + std::string(base.substr(first.size));
}

void skip_spaces(LatexScanner& s) {
  while (s.pos < s.chars.size() && (s.chars[s.pos] == ' ' || s.chars[s.pos] == '\t')) ++s.pos;
}

// An optional [argument] at the cursor, skipped (nested brackets and braces respected).
void skip_optional(LatexScanner& s) {
  std::size_t save = s.pos;
  skip_spaces(s);
  if (s.pos >= s.chars.size() || s.chars[s.pos] != '[') {
    s.pos = save;
    return;
  }
  int depth = 0;
  for (; s.pos < s.chars.size(); ++s.pos) {
    char32_t c = s.chars[s.pos];
    if (c == '\\') {
      ++s.pos;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (--depth == 0) {
        ++s.pos;
        return;
      }
    }
  }
}

// Moves the cursor past "\end{name}"; to the end when it never comes. Returns the content.
std::u32string_view skip_to_end(LatexScanner& s, std::u32string_view name) {
  std::u32string needle = U"\\end{" + std::u32string(name) + U"}";
  std::size_t start = s.pos;
  std::size_t at = s.chars.find(needle, s.pos);
  if (at == std::u32string::npos) {
    s.pos = s.chars.size();
    return std::u32string_view(s.chars).substr(start);
  }
  s.pos = at + needle.size();
  return std::u32string_view(s.chars).substr(start, at - start);
}

// Skips math that starts at the cursor ("$", "$$", "\(" or "\[").
void skip_math(LatexScanner& s, std::u32string_view close) {
  while (s.pos < s.chars.size()) {
    if (s.chars[s.pos] == '\\' && close.front() != '\\') {
      s.pos += 2;
      continue;
    }
    if (std::u32string_view(s.chars).substr(s.pos, close.size()) == close) {
      s.pos += close.size();
      return;
    }
    if (s.chars[s.pos] == '\\') {
      s.pos += 2;
      continue;
    }
    ++s.pos;
  }
  s.pos = std::min(s.pos, s.chars.size());
}

}  // namespace

LatexScanner LatexScanner::from_utf8(std::string_view text) { return LatexScanner(text::decode_utf8(text)); }

std::optional<std::u32string> LatexScanner::read_group() {
  skip_spaces(*this);
  if (pos >= chars.size() || chars[pos] != '{') return std::nullopt;
  std::size_t start = pos + 1;
  int depth = 1;
  for (std::size_t i = start; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) {
      pos = i + 1;
      return chars.substr(start, i - start);
    }
  }
  pos = chars.size();
  return chars.substr(start);
}

std::optional<LatexPiece> latex_to_text(LatexScanner& s) {
  std::string out;
  auto text_piece = [&]() -> std::optional<LatexPiece> { return LatexPiece{false, std::move(out)}; };
  while (s.pos < s.chars.size()) {
    char32_t c = s.chars[s.pos];
    if (c == '%') {
      // A comment runs to the end of the line and takes the line break with it.
      while (s.pos < s.chars.size() && s.chars[s.pos] != '\n') ++s.pos;
      if (s.pos < s.chars.size()) ++s.pos;
      continue;
    }
    if (c == '{' || c == '}') {
      ++s.pos;
      continue;
    }
    if (c == '~') {
      out += ' ';
      ++s.pos;
      continue;
    }
    if (c == '&') {
      out += ' ';
      ++s.pos;
      continue;
    }
    if (c == '$') {
      bool display = s.pos + 1 < s.chars.size() && s.chars[s.pos + 1] == '$';
      s.pos += display ? 2 : 1;
      skip_math(s, display ? U"$$" : U"$");
      out += ' ';
      continue;
    }
    if (c == '-' && std::u32string_view(s.chars).substr(s.pos, 3) == U"---") {
      out += "\xE2\x80\x94";
      s.pos += 3;
      continue;
    }
    if (c == '-' && std::u32string_view(s.chars).substr(s.pos, 2) == U"--") {
      out += "\xE2\x80\x93";
      s.pos += 2;
      continue;
    }
    if ((c == '`' || c == '\'') && s.pos + 1 < s.chars.size() && s.chars[s.pos + 1] == c) {
      out += c == '`' ? "\xE2\x80\x9C" : "\xE2\x80\x9D";
      s.pos += 2;
      continue;
    }
    if (c != '\\') {
      text::append_utf8(out, c);
      ++s.pos;
      continue;
    }
    // A command.
    ++s.pos;
    if (s.pos >= s.chars.size()) break;
    char32_t first = s.chars[s.pos];
    if (!is_letter(first)) {
      ++s.pos;
      if (first == '\\') {
        skip_optional(s);
        out += '\n';
      } else if (first == '(') {
        skip_math(s, U"\\)");
        out += ' ';
      } else if (first == '[') {
        skip_math(s, U"\\]");
        out += ' ';
      } else if (combining_mark(first) != 0) {
        auto arg = s.read_group();
        std::string base = arg ? latex_fragment_text(std::move(*arg)) : std::string();
        if (!arg && s.pos < s.chars.size()) base = utf8(s.chars.substr(s.pos++, 1));
        out += accented(base, combining_mark(first));
      } else if (first == ',' || first == ';' || first == ' ' || first == ':') {
        out += ' ';
      } else if (first == '!' || first == '/' || first == '-') {
        // thin negative space, italic correction, hyphenation point
      } else {
        text::append_utf8(out, first);  // \% \& \$ \# \_ \{ \}
      }
      continue;
    }
    std::size_t name_start = s.pos;
    while (s.pos < s.chars.size() && is_letter(s.chars[s.pos])) ++s.pos;
    std::string name = utf8(std::u32string_view(s.chars).substr(name_start, s.pos - name_start));
    bool starred = s.pos < s.chars.size() && s.chars[s.pos] == '*';
    if (starred) ++s.pos;

    if (combining_mark(name.size() == 1 ? static_cast<char32_t>(name[0]) : 0) != 0 && name.size() == 1) {
      auto arg = s.read_group();
      if (arg && !arg->empty()) {
        out += accented(latex_fragment_text(std::move(*arg)), combining_mark(static_cast<char32_t>(name[0])));
        continue;
      }
    }
    if (is_sectioning(name)) {
      skip_optional(s);
      auto arg = s.read_group();
      std::string title = arg ? latex_fragment_text(std::move(*arg)) : std::string();
      if (!out.empty()) {
        // The text before the heading comes first; the heading is read again next time.
        s.pos = name_start - 1;
        return text_piece();
      }
      return LatexPiece{true, std::move(title)};
    }
    if (name == "begin" || name == "end") {
      auto env = s.read_group();
      std::string env_name = env ? utf8(*env) : std::string();
      if (name == "begin") {
        if (skips_environment(env_name)) {
          skip_to_end(s, *env);
          out += ' ';
        } else if (verbatim_environment(env_name)) {
          skip_optional(s);
          if (env_name == "minted") (void)s.read_group();
          out += "\n\n" + utf8(skip_to_end(s, *env)) + "\n\n";
        } else if (env_name == "abstract") {
          if (!out.empty()) {
            s.pos = name_start - 1;
            return text_piece();
          }
          return LatexPiece{true, "Abstract"};
        } else if (env_name == "thebibliography") {
          (void)s.read_group();
          if (!out.empty()) {
            s.pos = name_start - 1;
            return text_piece();
          }
          return LatexPiece{true, "References"};
        } else {
          out += "\n\n";
        }
      } else {
        out += "\n\n";
      }
      continue;
    }
    if (name == "item") {
      skip_optional(s);
      out += "\n- ";
      continue;
    }
    if (name == "href") {
      (void)s.read_group();  // the address; the text that follows stays
      continue;
    }
    if (name == "newcommand" || name == "renewcommand" || name == "providecommand") {
      (void)s.read_group();
      skip_optional(s);
      skip_optional(s);
      (void)s.read_group();
      continue;
    }
    if (drops_arguments(name)) {
      for (int k = 0; k < 3; ++k) {
        skip_optional(s);
        std::size_t before = s.pos;
        if (!s.read_group()) {
          s.pos = before;
          break;
        }
      }
      continue;
    }
    if (auto letter = letter_command(name)) {
      out += *letter;
      if (s.pos < s.chars.size() && s.chars[s.pos] == '{' && s.pos + 1 < s.chars.size() &&
          s.chars[s.pos + 1] == '}')
        s.pos += 2;  // "\ss{}"
      continue;
    }
    // Any other command: its name goes, its arguments stay as text.
    skip_optional(s);
  }
  if (!out.empty()) return text_piece();
  return std::nullopt;
}

std::string latex_fragment_text(std::u32string chars) {
  std::string buffer;
  if (fragment_depth >= kMaxFragmentDepth) {
    for (char32_t c : chars)
      if (c != '\\' && c != '{' && c != '}') text::append_utf8(buffer, c);
    return text::collapse_white_space(buffer);
  }
  ++fragment_depth;
  LatexScanner scanner(std::move(chars));
  while (auto piece = latex_to_text(scanner)) buffer += piece->text;
  --fragment_depth;
  return text::collapse_white_space(buffer);
}

}  // namespace quilo::ingest::latex
