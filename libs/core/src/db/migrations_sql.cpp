// The library database schema, one migration per entry. A released migration never
// changes: databases in the field have run it, and later migrations build on what it made.
// New schema goes into a new migration at the end of the list.

#include "quilo/core/migrations.hpp"

#include <array>

namespace quilo::core {

namespace {

// Characters of the Han, kana and Hangul scripts (U+3400-4DBF, U+4E00-9FFF, U+3040-30FF,
// U+31F0-31FF, U+FF66-FF9F, U+1100-11FF, U+3130-318F, U+AC00-D7AF, U+20000-2FFFF) as one
// GLOB pattern: text containing any of them goes into the trigram index as well, since
// the word tokenizer cannot split these scripts into words.
#define QUILO_CJK_GLOB                                                                \
  "'*[\u3400-\u4dbf\u4e00-\u9fff\u3040-\u30ff\u31f0-\u31ff\uff66-\uff9f\u1100-\u11ff" \
  "\u3130-\u318f\uac00-\ud7af\U00020000-\U0002ffff]*'"

constexpr std::string_view k0001 = R"sql(
-- The settings store: one JSON document per snake_case key. Keys compare byte-wise.
CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL);

-- The first form of the source table, when every item was a paper. Migration 0003
-- renames it to sources and widens it to other kinds of items.
-- text_status: pending, ok, ocr, needs_ocr, failed.
-- metadata_status: pending, matched, manual, failed.
-- index_status: pending, ready, failed (chunks and vectors).
-- origin: import, link, draft, discovery, watch, zotero, agent, code.
CREATE TABLE papers (
  id TEXT PRIMARY KEY,
  kind TEXT DEFAULT 'pdf',
  title TEXT NOT NULL,
  authors_json TEXT NOT NULL DEFAULT '[]',
  year INTEGER,
  venue TEXT,
  arxiv_id TEXT,
  abstract TEXT,
  doi TEXT UNIQUE,
  page_count INTEGER,
  file_path TEXT,
  file_hash TEXT UNIQUE,
  origin TEXT NOT NULL,
  added_at TEXT NOT NULL,
  text_status TEXT DEFAULT 'pending',
  metadata_status TEXT DEFAULT 'pending',
  index_status TEXT DEFAULT 'pending',
  error TEXT,
  deleted_at TEXT
);
)sql";

constexpr std::string_view k0002 = R"sql(
-- Reading sessions, one row per stretch of reading a source, summed per source by the
-- view of 0003 (which is why the table comes first). A session keeps its source: the
-- reference has no delete action, so a source with sessions cannot be deleted before
-- its sessions. The reference follows the table when 0003 renames papers to sources.
CREATE TABLE reading_sessions (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES papers(id),
  started_at TEXT NOT NULL,
  ended_at TEXT,
  active_seconds INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX reading_sessions_source ON reading_sessions (source_id);
)sql";

constexpr std::string_view k0003 = R"sql(
-- Items other than papers: web pages, videos, online documents, drafts and more.
-- kind: pdf, docx, text, image, web, youtube, gdoc, gslides, gsheet, draft, code,
-- reference, slides. read_override: NULL, 'read' or 'unread'.
ALTER TABLE papers RENAME TO sources;
ALTER TABLE sources ADD COLUMN url TEXT;
-- The de-duplication key of a linked item ("youtube:{id}", "arxiv:{id}", ...).
ALTER TABLE sources ADD COLUMN url_key TEXT;
ALTER TABLE sources ADD COLUMN site_name TEXT;
ALTER TABLE sources ADD COLUMN duration_seconds INTEGER;
-- Linked items: when the local copy was taken.
ALTER TABLE sources ADD COLUMN fetched_at TEXT;
ALTER TABLE sources ADD COLUMN read_override TEXT;
CREATE UNIQUE INDEX sources_url_key ON sources (url_key) WHERE url_key IS NOT NULL;

-- The reading total of every source, trashed ones included.
CREATE VIEW source_reading AS
SELECT s.id AS source_id,
       COALESCE(SUM(r.active_seconds), 0) AS total_active_seconds,
       MAX(r.ended_at) AS last_read_at,
       COUNT(r.id) AS session_count
FROM sources s
LEFT JOIN reading_sessions r ON r.source_id = s.id
GROUP BY s.id;
)sql";

constexpr std::string_view k0004 = R"sql(
-- What extraction found in a source. kind: page, section, transcript, caption, table.
CREATE TABLE source_segments (
  id INTEGER PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  page INTEGER,
  start_ms INTEGER,
  end_ms INTEGER,
  anchor TEXT,
  heading TEXT,
  text TEXT NOT NULL,
  UNIQUE (source_id, seq)
);

-- bbox_json: compact {"x","y","w","h"}, NULL without a box. file_path is relative to
-- the library's data folder.
CREATE TABLE figures (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  page INTEGER,
  bbox_json TEXT,
  file_path TEXT NOT NULL,
  caption TEXT,
  width INTEGER,
  height INTEGER,
  UNIQUE (source_id, seq)
);
)sql";

constexpr std::string_view k0005 = R"sql(
-- Search: the chunks of each source, their full-text index and their embeddings.
-- A chunk is a piece of a source's text cut from its segments, in order (seq from 0).
-- heading: the section it was cut from. text: the chunk's text, without the context
-- header that embedding adds. token_count: length in the embedding model's tokens,
-- header included. page_start, page_end: the PDF pages it spans. start_ms, end_ms: the
-- video time it spans, in milliseconds. anchor: web heading id, or the index of a Word
-- heading.
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  heading TEXT,
  text TEXT NOT NULL,
  token_count INTEGER NOT NULL,
  page_start INTEGER,
  page_end INTEGER,
  start_ms INTEGER,
  end_ms INTEGER,
  anchor TEXT
);
CREATE UNIQUE INDEX chunks_source_seq ON chunks (source_id, seq);

CREATE VIRTUAL TABLE chunks_fts USING fts5(
  heading, text, content='chunks', content_rowid='id', tokenize='porter unicode61'
);
CREATE TRIGGER chunks_fts_insert AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts (rowid, heading, text) VALUES (new.id, new.heading, new.text);
END;
CREATE TRIGGER chunks_fts_delete AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, heading, text)
  VALUES ('delete', old.id, old.heading, old.text);
END;
CREATE TRIGGER chunks_fts_update AFTER UPDATE ON chunks BEGIN
  INSERT INTO chunks_fts (chunks_fts, rowid, heading, text)
  VALUES ('delete', old.id, old.heading, old.text);
  INSERT INTO chunks_fts (rowid, heading, text) VALUES (new.id, new.heading, new.text);
END;

-- embedding: little-endian f32 components, no header.
CREATE TABLE chunk_vectors (
  chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  embedding BLOB NOT NULL
);
CREATE TABLE source_vectors (
  source_id TEXT PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  embedding BLOB NOT NULL
);
)sql";

constexpr std::string_view k0006 = R"sql(
-- Folders and tags. Folder names are unique among live siblings (ignoring case) and tag
-- names ignoring case; the store checks both, the schema does not.
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id),
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX folders_parent ON folders (parent_id);

CREATE TABLE source_folders (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  PRIMARY KEY (source_id, folder_id)
);
CREATE INDEX source_folders_folder ON source_folders (folder_id);

-- color: "#rrggbb" in lower case, or NULL.
CREATE TABLE tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  color TEXT
);

CREATE TABLE source_tags (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (source_id, tag_id)
);
CREATE INDEX source_tags_tag ON source_tags (tag_id);
)sql";

constexpr std::string_view k0007 = R"sql(
-- Chat, the agent's runs and actions, and source summaries.
CREATE TABLE chat_threads (
  id TEXT PRIMARY KEY,
  scope_json TEXT NOT NULL,
  title TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- role: user or assistant.
CREATE TABLE chat_messages (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES chat_threads(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  citations_json TEXT,
  attachments_json TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX chat_messages_thread ON chat_messages (thread_id, created_at);

-- status: running, then a final status. Not constrained to a list.
CREATE TABLE agent_runs (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  prompt TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  thread_id TEXT REFERENCES chat_threads(id) ON DELETE SET NULL
);

-- risk: read, suggest, write, destructive. status: pending, running, done, suggested,
-- failed, denied, accepted, rejected, undone.
CREATE TABLE agent_actions (
  id TEXT PRIMARY KEY,
  run_id TEXT REFERENCES agent_runs(id),
  tool TEXT NOT NULL,
  args_json TEXT NOT NULL,
  result_json TEXT,
  undo_json TEXT,
  risk TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  confirmed_at TEXT
);

-- kind: short, detailed, outline.
CREATE TABLE summaries (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  content_md TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  prompt_version TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (source_id, kind)
);
)sql";

constexpr std::string_view k0008 = R"sql(
-- Where the user left each source: {"page","ms","anchor"} and when.
ALTER TABLE sources ADD COLUMN last_position_json TEXT;
ALTER TABLE sources ADD COLUMN last_position_at TEXT;
)sql";

constexpr std::string_view k0009 = R"sql(
-- Drafts (kind docx or latex) and their citations. A draft's source_id is its own-work
-- row in sources and always equals its id. engine: pdflatex, xelatex, lualatex.
CREATE TABLE drafts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  main_file TEXT,
  engine TEXT,
  source_id TEXT REFERENCES sources(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  opened_at TEXT,
  deleted_at TEXT
);

CREATE TABLE draft_citations (
  draft_id TEXT NOT NULL REFERENCES drafts(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES sources(id),
  PRIMARY KEY (draft_id, source_id)
);

CREATE TABLE cite_keys (source_id TEXT PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,
cite_key TEXT UNIQUE NOT NULL);
)sql";

constexpr std::string_view k0010 = R"sql(
-- Placed here: the reader's strokes and highlights, one JSON document per source
-- ({"v":1,"strokes":[...],"highlights":[...]}), first needed when annotating in the
-- reader; any slot after the sources table would do, and this was the first free one.
CREATE TABLE source_annotations (
  source_id TEXT PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,
  data_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k0011 = R"sql(
-- Terms, courses, their modules and the sources of each module. Terms are deleted for
-- good; the others carry a trash mark. kind of a term: fall, spring, summer, autumn,
-- winter, sem1, sem2, other. The list columns of courses hold JSON arrays.
CREATE TABLE terms (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  year INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  start_date TEXT,
  end_date TEXT,
  is_current INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX terms_current ON terms (is_current) WHERE is_current = 1;

CREATE TABLE courses (
  id TEXT PRIMARY KEY,
  term_id TEXT NOT NULL REFERENCES terms(id) ON DELETE CASCADE,
  code TEXT,
  title TEXT NOT NULL DEFAULT '',
  credits REAL,
  instructors TEXT NOT NULL DEFAULT '[]',
  meetings TEXT NOT NULL DEFAULT '[]',
  objectives TEXT NOT NULL DEFAULT '[]',
  assessment TEXT,
  assessments TEXT NOT NULL DEFAULT '[]',
  grade TEXT,
  syllabus_source_ids TEXT NOT NULL DEFAULT '[]',
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX courses_term ON courses (term_id, position);

CREATE TABLE course_modules (
  id TEXT PRIMARY KEY,
  course_id TEXT NOT NULL REFERENCES courses(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  week INTEGER,
  position INTEGER NOT NULL DEFAULT 0,
  done_at TEXT,
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX course_modules_course ON course_modules (course_id, position);

CREATE TABLE module_sources (
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  position INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL,
  PRIMARY KEY (module_id, source_id)
);
CREATE INDEX module_sources_source ON module_sources (source_id);
)sql";

constexpr std::string_view k0012 = R"sql(
-- Study material of a module. Flashcards: due_on is a local YYYY-MM-DD date, NULL for a
-- new card; last_grade 0 to 3; source_id deliberately has no foreign key.
CREATE TABLE flashcards (
  id TEXT PRIMARY KEY,
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  front TEXT NOT NULL,
  back TEXT NOT NULL,
  source_id TEXT,
  page INTEGER,
  ease REAL NOT NULL DEFAULT 2.5,
  interval_days INTEGER NOT NULL DEFAULT 0,
  reps INTEGER NOT NULL DEFAULT 0,
  due_on TEXT,
  last_grade INTEGER,
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX flashcards_module ON flashcards (module_id, due_on);

CREATE TABLE quizzes (
  id TEXT PRIMARY KEY,
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT '',
  questions TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX quizzes_module ON quizzes (module_id, created_at);

CREATE TABLE quiz_attempts (
  id TEXT PRIMARY KEY,
  quiz_id TEXT NOT NULL REFERENCES quizzes(id) ON DELETE CASCADE,
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  answers TEXT NOT NULL DEFAULT '[]',
  correct INTEGER NOT NULL,
  total INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX quiz_attempts_quiz ON quiz_attempts (quiz_id, created_at);
CREATE INDEX quiz_attempts_module ON quiz_attempts (module_id);
)sql";

constexpr std::string_view k0013 = R"sql(
-- Written challenges and the graded attempts at them.
CREATE TABLE challenges (
  id TEXT PRIMARY KEY,
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  title TEXT NOT NULL DEFAULT '',
  questions TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX challenges_module ON challenges (module_id, created_at);

CREATE TABLE challenge_attempts (
  id TEXT PRIMARY KEY,
  challenge_id TEXT NOT NULL REFERENCES challenges(id) ON DELETE CASCADE,
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  question_index INTEGER NOT NULL,
  answer TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL CHECK (verdict IN ('correct', 'partial', 'incorrect')),
  score INTEGER NOT NULL CHECK (score BETWEEN 0 AND 100),
  feedback TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX challenge_attempts_challenge
  ON challenge_attempts (challenge_id, question_index, created_at);
)sql";

constexpr std::string_view k0014 = R"sql(
-- Assignments of a module; the file lists hold JSON arrays.
CREATE TABLE assignments (
  id TEXT PRIMARY KEY,
  module_id TEXT NOT NULL REFERENCES course_modules(id) ON DELETE CASCADE,
  answer TEXT NOT NULL DEFAULT '',
  questions TEXT NOT NULL DEFAULT '[]',
  assignment_files TEXT NOT NULL DEFAULT '[]',
  rubric_files TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX assignments_module ON assignments (module_id, created_at);
)sql";

constexpr std::string_view k0015 = R"sql(
-- Slide decks and imported deck templates (built-in templates have no row). Neither
-- template_id nor draft_id has a foreign key: decks outlive both.
CREATE TABLE deck_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  dir TEXT NOT NULL,
  size_cx INTEGER NOT NULL,
  size_cy INTEGER NOT NULL,
  info TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  deleted_at TEXT
);

CREATE TABLE decks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  template_id TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('sources', 'draft')),
  source_ids TEXT NOT NULL DEFAULT '[]',
  draft_id TEXT,
  slide_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX decks_updated ON decks (updated_at);
)sql";

constexpr std::string_view k0016 = R"sql(
-- Placed here: the chat-notes columns of chat_threads (the running notes of a long
-- thread and the message count they cover), first needed when chat began keeping
-- notes; they must follow the chat tables of 0007.
ALTER TABLE chat_threads ADD COLUMN notes TEXT;
ALTER TABLE chat_threads ADD COLUMN notes_through INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view k0017 = R"sql(
-- Things the assistant remembers about the user (1 to 500 characters, checked in code).
CREATE TABLE memories (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('user', 'chat')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k0018 = R"sql(
-- The in-app notification list.
CREATE TABLE notifications (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  route TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  read_at TEXT
);
CREATE INDEX notifications_created ON notifications (created_at DESC);
CREATE INDEX notifications_unread ON notifications (read_at) WHERE read_at IS NULL;
)sql";

constexpr std::string_view k0019 = R"sql(
-- Folder watching. Everything here stays on this computer; the user's research keywords
-- that score found files live in the settings key research_keywords.
-- kind of a watched folder: folder or cloud.
-- status of a found file: pending (waiting for a decision), added (put in the library),
-- dismissed (the user said no); the store also uses copy and in_library.
CREATE TABLE watched_folders (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'folder',
  added_at TEXT NOT NULL,
  last_scan_at TEXT
);

CREATE TABLE found_files (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  folder_id TEXT REFERENCES watched_folders(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  modified_at TEXT NOT NULL,
  score INTEGER NOT NULL DEFAULT 0,
  matched TEXT NOT NULL DEFAULT '[]',
  is_paper INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  found_at TEXT NOT NULL,
  decided_at TEXT
);
CREATE INDEX found_files_status ON found_files (status, score DESC);
)sql";

constexpr std::string_view k0020 = R"sql(
-- Reference-manager imports: the accounts, which source each external item became, and
-- which folder each external collection became.
-- One account per connected library. provider: zotero_local, zotero_web or bib_file.
-- label: the name shown. location: the Zotero data folder (local), the online account's
-- user ID (web) or the reference file's path (bib_file). watch: 1 when the importers
-- bring the library's changes in by themselves. cursor: web, the Last-Modified-Version
-- of the last sync. last_sync_at, last_error: the last recorded sync and its error.
CREATE TABLE import_accounts (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  label TEXT NOT NULL,
  location TEXT NOT NULL,
  watch INTEGER NOT NULL DEFAULT 1,
  cursor TEXT,
  last_sync_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (provider, location)
);

-- One row per item brought in. account_id: the account, or "file" for .bib and .ris
-- imports, so it has no foreign key. external_key: the item's key in its library (library
-- key, a slash and the item key) or a reference-file entry's key. version: the item's
-- version or modified time when last applied. file_key: the attachment whose file the
-- source holds.
CREATE TABLE import_links (
  account_id TEXT NOT NULL,
  external_key TEXT NOT NULL,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  version TEXT,
  file_key TEXT,
  PRIMARY KEY (account_id, external_key)
);
CREATE INDEX import_links_source ON import_links (source_id);

-- One row per collection that maps to a folder. external_key: the library key, a slash
-- and the collection key; or the library key alone for the library's root folder.
CREATE TABLE import_folders (
  account_id TEXT NOT NULL,
  external_key TEXT NOT NULL,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  PRIMARY KEY (account_id, external_key)
);
)sql";

constexpr std::string_view k0021 = R"sql(
-- Sorting the library into sections, and the text fingerprints that find duplicates.
-- sketch: the smallest run hashes as 8-byte little-endian values; empty, never NULL.
CREATE TABLE source_fingerprints (
  source_id TEXT PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,
  runs INTEGER NOT NULL,
  sketch BLOB NOT NULL
);
-- section: paper, mine, course, other; NULL until sorted.
ALTER TABLE sources ADD COLUMN section TEXT;
ALTER TABLE sources ADD COLUMN is_own_work INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view k0022 = R"sql(
-- Placed here: the code folders the user opened, first needed by the developer tools;
-- they must exist before the code-sources migration (0034) that gives each one a row
-- in sources. path is the folder's canonical absolute path.
CREATE TABLE code_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  opened_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k0023 = R"sql(
-- Folders the user granted the agent access to (canonical absolute paths). Not synced.
CREATE TABLE granted_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
)sql";

constexpr std::string_view k0024 = R"sql(
-- How the assistant took part in writing. draft_id is a draft id or "word:<id>", so it
-- has no foreign key. kind: inline_edit, cowrite_edit, cowrite_citation, insert,
-- latex_fix, word_rewrite, word_insert. outcome: accepted, rejected, edited.
CREATE TABLE draft_ai_events (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL,
  run_id TEXT,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL,
  chars_before INTEGER NOT NULL,
  chars_after INTEGER NOT NULL,
  section TEXT,
  provider TEXT,
  model TEXT
);
CREATE INDEX draft_ai_events_draft ON draft_ai_events (draft_id, at);
)sql";

constexpr std::string_view k0025 = R"sql(
-- The degree (at most one row, id 'degree'; kind masters, phd or other), its
-- milestones, and the words written per draft and day.
CREATE TABLE degree (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  program TEXT NOT NULL,
  started_on TEXT,
  expected_end TEXT
);

CREATE TABLE milestones (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  due_on TEXT,
  done_at TEXT,
  draft_id TEXT REFERENCES drafts(id) ON DELETE SET NULL,
  course_id TEXT REFERENCES courses(id) ON DELETE SET NULL,
  position INTEGER NOT NULL
);
CREATE INDEX milestones_order ON milestones (position);

CREATE TABLE writing_days (
  draft_id TEXT NOT NULL REFERENCES drafts(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  words INTEGER NOT NULL,
  PRIMARY KEY (draft_id, day)
);
)sql";

constexpr std::string_view k0026 = R"sql(
-- Sync between the user's devices: state, the change log, the peers, per-cell clocks
-- and the files wanted from the shared store.
CREATE TABLE sync_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO sync_state (key, value) VALUES ('applying', '0');

CREATE TABLE sync_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  tbl TEXT NOT NULL,
  pk TEXT NOT NULL,
  op TEXT NOT NULL,
  cols TEXT NOT NULL DEFAULT '{}',
  old TEXT,
  at_ms INTEGER NOT NULL
);

-- The other devices: how far into each one's changes this device has merged.
CREATE TABLE sync_peers (
  device TEXT PRIMARY KEY,
  name TEXT,
  merged_seq INTEGER NOT NULL DEFAULT 0,
  seen_at TEXT
);

CREATE TABLE sync_meta (
  tbl TEXT NOT NULL,
  pk TEXT NOT NULL,
  col TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  device TEXT NOT NULL,
  PRIMARY KEY (tbl, pk, col)
) WITHOUT ROWID;

CREATE TABLE sync_wanted (
  hash TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  PRIMARY KEY (hash, rel_path)
) WITHOUT ROWID;

-- Placed here: the device a reading session was recorded on, first needed when
-- sessions started travelling between devices with sync.
ALTER TABLE reading_sessions ADD COLUMN device_id TEXT;
)sql";

constexpr std::string_view k0027 = R"sql(
-- Merging: rows set aside while a merge is checked, the merged value of each cell, and
-- (placed here, first needed by the merge of annotations item by item) the annotation
-- items and their deletions.
CREATE TABLE sync_held (
  tbl TEXT NOT NULL,
  pk TEXT NOT NULL,
  row_json TEXT NOT NULL,
  PRIMARY KEY (tbl, pk)
) WITHOUT ROWID;

ALTER TABLE sync_meta ADD COLUMN value TEXT;

-- kind: strokes or highlights.
CREATE TABLE sync_items (
  source_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_json TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  device TEXT NOT NULL,
  PRIMARY KEY (source_id, item_id)
) WITHOUT ROWID;

CREATE TABLE sync_tombstones (
  source_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  PRIMARY KEY (source_id, item_id)
) WITHOUT ROWID;
)sql";

constexpr std::string_view k0028 = R"sql(
-- Placed here: the files of each draft and the draft file writes waiting to be applied,
-- first needed when drafts began to sync; they follow the sync tables of 0026 and 0027.
-- draft_files is a rowid table because a merge sets rows aside by rowid. rel_path is
-- empty for a Word draft's document; mtime_ns stays on this computer.
CREATE TABLE draft_files (
  draft_id TEXT NOT NULL REFERENCES drafts(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER,
  PRIMARY KEY (draft_id, rel_path)
);

-- hash NULL means: delete the file.
CREATE TABLE sync_draft_writes (
  draft_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  hash TEXT,
  prev TEXT,
  keep INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (draft_id, rel_path)
) WITHOUT ROWID;
)sql";

constexpr std::string_view k0029 = R"sql(
-- Notes. folder is a path inside the notes vault ('' for the top; '.trash' and below is
-- the trash). source_id has no foreign key: a note outlives its source.
CREATE TABLE notes (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  folder TEXT NOT NULL DEFAULT '',
  source_id TEXT,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX notes_by_folder ON notes (folder, updated_at);
CREATE INDEX notes_by_source ON notes (source_id);
)sql";

// Adjacent literals: the raw text around the shared script pattern.
constexpr std::string_view k0030 =
    "-- Languages: a source's main language (ISO 639-1, NULL when not indexed since or too\n"
    "-- little text), and a trigram index for chunks in scripts without spaces between\n"
    "-- words. A chunk enters the trigram index only when its heading or text has a\n"
    "-- character of those scripts; the delete triggers test the old values, so a row\n"
    "-- leaves the index with exactly the values it entered with.\n"
    "ALTER TABLE sources ADD COLUMN language TEXT;\n"
    "CREATE VIRTUAL TABLE chunks_trigram USING fts5(\n"
    "  heading, text, content='chunks', content_rowid='id', tokenize='trigram'\n"
    ");\n"
    "CREATE TRIGGER chunks_trigram_insert AFTER INSERT ON chunks\n"
    "WHEN new.heading GLOB " QUILO_CJK_GLOB " OR new.text GLOB " QUILO_CJK_GLOB
    " BEGIN\n"
    "  INSERT INTO chunks_trigram (rowid, heading, text) VALUES (new.id, new.heading, new.text);\n"
    "END;\n"
    "CREATE TRIGGER chunks_trigram_delete AFTER DELETE ON chunks\n"
    "WHEN old.heading GLOB " QUILO_CJK_GLOB " OR old.text GLOB " QUILO_CJK_GLOB
    " BEGIN\n"
    "  INSERT INTO chunks_trigram (chunks_trigram, rowid, heading, text)\n"
    "  VALUES ('delete', old.id, old.heading, old.text);\n"
    "END;\n"
    // The engine fires the triggers of one event newest first: the new values are added
    // by the older trigger, after the newer one took the old values out.
    "CREATE TRIGGER chunks_trigram_update_new AFTER UPDATE ON chunks\n"
    "WHEN new.heading GLOB " QUILO_CJK_GLOB " OR new.text GLOB " QUILO_CJK_GLOB
    " BEGIN\n"
    "  INSERT INTO chunks_trigram (rowid, heading, text) VALUES (new.id, new.heading, new.text);\n"
    "END;\n"
    "CREATE TRIGGER chunks_trigram_update_old AFTER UPDATE ON chunks\n"
    "WHEN old.heading GLOB " QUILO_CJK_GLOB " OR old.text GLOB " QUILO_CJK_GLOB
    " BEGIN\n"
    "  INSERT INTO chunks_trigram (chunks_trigram, rowid, heading, text)\n"
    "  VALUES ('delete', old.id, old.heading, old.text);\n"
    "END;\n"
    "-- Chunks indexed before this migration.\n"
    "INSERT INTO chunks_trigram (rowid, heading, text)\n"
    "SELECT id, heading, text FROM chunks\n"
    "WHERE heading GLOB " QUILO_CJK_GLOB " OR text GLOB " QUILO_CJK_GLOB ";\n";

constexpr std::string_view k0031 = R"sql(
-- The reference list of each source, and which library source each entry cites.
CREATE TABLE source_references (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  raw TEXT NOT NULL,
  label TEXT,
  doi TEXT,
  title TEXT,
  authors TEXT,
  year INTEGER,
  page INTEGER,
  cited_source_id TEXT REFERENCES sources(id) ON DELETE SET NULL,
  PRIMARY KEY (source_id, position)
);
CREATE INDEX source_references_cited ON source_references (cited_source_id);
CREATE INDEX source_references_doi ON source_references (doi);
)sql";

constexpr std::string_view k0032 = R"sql(
-- The papers suggested each week. key identifies a paper across weeks; source_id (no
-- foreign key) is the library source it became. state starts at 'new'.
CREATE TABLE weekly_papers (
  week TEXT NOT NULL,
  key TEXT NOT NULL,
  position INTEGER NOT NULL,
  title TEXT NOT NULL,
  authors_json TEXT NOT NULL DEFAULT '[]',
  year INTEGER,
  venue TEXT,
  doi TEXT,
  url TEXT,
  why TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL,
  cited_by INTEGER,
  state TEXT NOT NULL DEFAULT 'new',
  source_id TEXT,
  acted_at TEXT,
  PRIMARY KEY (week, key)
);
CREATE INDEX weekly_papers_key ON weekly_papers (key);
)sql";

constexpr std::string_view k0033 = R"sql(
-- Placed here: files left in place instead of copied (the paper_storage setting "link"),
-- first needed by linked storage. storage_mode: copy or link; link_path is the absolute
-- path on this computer and link_size its size in bytes.
ALTER TABLE sources ADD COLUMN storage_mode TEXT DEFAULT 'copy';
ALTER TABLE sources ADD COLUMN link_path TEXT;
ALTER TABLE sources ADD COLUMN link_size INTEGER;
)sql";

constexpr std::string_view k0034 = R"sql(
-- Placed here: pdf_hash, the SHA-256 of the PDF converted from a Word or PowerPoint
-- source, first needed when converted PDFs began to be shared between devices.
ALTER TABLE sources ADD COLUMN pdf_hash TEXT;

-- The code-sources migration: every code folder opened before now gets its hidden
-- own-work row in sources, as newly opened folders do. It needs code_folders (0022),
-- is_own_work (0021) and storage_mode (0033).
INSERT OR IGNORE INTO sources (id, kind, title, file_path, storage_mode, origin, is_own_work, added_at)
SELECT id, 'code', name, path, 'link', 'code', 1, created_at FROM code_folders;
)sql";

constexpr std::array<Migration, 34> kMigrations{{
    {1, "0001_library", k0001},
    {2, "0002_reading", k0002},
    {3, "0003_sources", k0003},
    {4, "0004_extracted", k0004},
    {5, "0005_search", k0005},
    {6, "0006_organize", k0006},
    {7, "0007_ask", k0007},
    {8, "0008_resume", k0008},
    {9, "0009_write", k0009},
    {10, "0010_annotations", k0010},
    {11, "0011_courses", k0011},
    {12, "0012_study", k0012},
    {13, "0013_challenges", k0013},
    {14, "0014_assignments", k0014},
    {15, "0015_decks", k0015},
    {16, "0016_chat_notes", k0016},
    {17, "0017_memories", k0017},
    {18, "0018_notifications", k0018},
    {19, "0019_watch", k0019},
    {20, "0020_imports", k0020},
    {21, "0021_library_sort", k0021},
    {22, "0022_code", k0022},
    {23, "0023_granted_folders", k0023},
    {24, "0024_ai_use", k0024},
    {25, "0025_degree", k0025},
    {26, "0026_sync", k0026},
    {27, "0027_sync_merge", k0027},
    {28, "0028_draft_sync", k0028},
    {29, "0029_notes", k0029},
    {30, "0030_languages", k0030},
    {31, "0031_references", k0031},
    {32, "0032_weekly_papers", k0032},
    {33, "0033_link_storage", k0033},
    {34, "0034_code_sources", k0034},
}};

#undef QUILO_CJK_GLOB

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }
int latest_schema_version() { return static_cast<int>(kMigrations.size()); }

}  // namespace quilo::core
