#include "quilo/ingest/steps/section.hpp"

#include <array>

#include "quilo/base/text.hpp"
#include "quilo/ingest/steps/title.hpp"

namespace quilo::ingest {

namespace {

constexpr std::size_t kHeadCharacters = 3000;

constexpr std::array<std::string_view, 4> kFrontMatterWords = {"abstract", "keywords", "doi", "nomenclature"};
constexpr std::array<std::string_view, 4> kLetterClosings = {"sincerely", "best regards", "kind regards",
                                                             "yours faithfully"};
constexpr std::array<std::string_view, 16> kCoursePhrases = {
    "syllabus",          "office hours",      "learning objectives",
    "learning outcomes", "course objectives", "course description",
    "grading policy",    "due date",          "midterm",
    "final exam",        "homework",          "teaching assistant",
    "prerequisites",     "class schedule",    "worked example",
    "end of chapter"};
constexpr std::array<std::string_view, 18> kPersonalNames = {"cv",
                                                             "curriculum vitae",
                                                             "resume",
                                                             "r\u00e9sum\u00e9",
                                                             "cover letter",
                                                             "coverletter",
                                                             "recommendation letter",
                                                             "reference letter",
                                                             "letter of recommendation",
                                                             "statement of purpose",
                                                             "personal statement",
                                                             "invoice",
                                                             "receipt",
                                                             "application form",
                                                             "offer letter",
                                                             "transcript",
                                                             "passport",
                                                             "visa"};
constexpr std::array<std::string_view, 17> kCourseNames = {
    "syllabus",      "midterm",    "final exam",      "exam",           "quiz",
    "homework",      "hw",         "assignment",      "problem set",    "lecture",
    "lecture notes", "lab manual", "worked examples", "worked example", "tutorial sheet",
    "textbook",      "course"};

template <std::size_t N>
bool contains_any(std::string_view key, const std::array<std::string_view, N>& words, bool fold) {
  for (std::string_view w : words)
    if (contains_word(key, fold ? std::string_view(fold_text(w)) : w)) return true;
  return false;
}

std::vector<std::string> owner_words_of(std::string_view owner) {
  std::vector<std::string> out;
  const std::string folded = fold_text(owner);
  for (std::string_view w : text::split_white_space(folded))
    if (w.size() >= 2) out.emplace_back(w);
  return out;
}

// 'smiths' stands for "smith": one character more, and more than three in all.
bool matches_owner_word(std::string_view word, std::string_view owner_word) {
  if (word == owner_word) return true;
  const std::size_t chars = text::count_code_points(word);
  return word.starts_with(owner_word) && chars == text::count_code_points(owner_word) + 1 && chars > 3;
}

bool owner_named(std::string_view head, const std::vector<std::string>& owner_words,
                 const std::vector<std::string>& authors) {
  std::optional<std::size_t> previous;
  for (std::string_view word : text::split_white_space(head)) {
    std::optional<std::size_t> index;
    for (std::size_t k = 0; k < owner_words.size() && !index; ++k)
      if (matches_owner_word(word, owner_words[k])) index = k;
    if (index && previous && *index != *previous) return true;
    previous = index;
  }
  for (const std::string& author : authors) {
    const std::string a = fold_text(author);
    std::size_t found = 0;
    for (const std::string& w : owner_words) found += contains_word(a, w);
    if (found >= 2) return true;
  }
  return false;
}

}  // namespace

std::string_view library_section_text(LibrarySection section) noexcept {
  switch (section) {
    case LibrarySection::Paper: return "paper";
    case LibrarySection::Mine: return "mine";
    case LibrarySection::Course: return "course";
    case LibrarySection::Other: return "other";
  }
  return "paper";
}

LibrarySection classify_section(std::string_view title, std::string_view file, std::string_view text,
                                std::optional<std::string_view> owner,
                                const std::vector<std::string>& authors) {
  const std::string name_key = fold_text(std::string(title) + " " + guess_title(file));
  const std::string text_key = fold_text(text);
  const std::string head(text::first_code_points(text_key, kHeadCharacters));

  const bool front_matter = contains_any(head, kFrontMatterWords, false);
  const bool contact = text.find('@') != std::string_view::npos &&
                       (contains_word(head, "linkedin") || contains_word(head, "phone"));
  const bool cv = contains_word(head, "curriculum vitae") ||
                  (contains_word(head, "experience") && contains_word(head, "skills") &&
                   (contains_word(head, "education") || contact));
  const bool letter = (head.starts_with("dear ") || head.find(" dear ") != std::string::npos) &&
                      contains_any(text_key, kLetterClosings, false) && !front_matter;

  if (contains_any(name_key, kPersonalNames, true)) return LibrarySection::Other;
  if (cv || letter) return LibrarySection::Other;

  std::size_t course_hits = 0;
  for (std::string_view phrase : kCoursePhrases) course_hits += contains_word(head, phrase);
  if (front_matter) {
    if (course_hits > 2) return LibrarySection::Course;
  } else {
    if (contains_any(name_key, kCourseNames, true)) return LibrarySection::Course;
    if (course_hits >= 2) return LibrarySection::Course;
  }

  if (contains_word(name_key, "rebuttal") || contains_word(head, "response to reviewers") ||
      (contains_word(head, "the authors would like to thank") && contains_word(head, "reviewers")))
    return LibrarySection::Mine;

  if (owner) {
    const auto words = owner_words_of(*owner);
    if (words.size() >= 2 && owner_named(head, words, authors)) return LibrarySection::Mine;
  }
  return LibrarySection::Paper;
}

}  // namespace quilo::ingest
