#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "quilo/core/db.hpp"
#include "quilo/core/migrations.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

// The script test of the trigram index triggers: Han, kana and Hangul characters.
#define QUILO_CJK_GLOB                                                                \
  "'*[\u3400-\u4dbf\u4e00-\u9fff\u3040-\u30ff\u31f0-\u31ff\uff66-\uff9f\u1100-\u11ff" \
  "\u3130-\u318f\uac00-\ud7af\U00020000-\U0002ffff]*'"

// The schema every fully migrated library database has. A change here means a released
// migration changed or a new one was added: the first breaks databases in the field.
const std::vector<std::string> kGoldenSchema = {
    "check challenge_attempts: CHECK (score BETWEEN 0 AND 100)",
    "check challenge_attempts: CHECK (verdict IN ('correct', 'partial', 'incorrect'))",
    "check decks: CHECK (origin IN ('sources', 'draft'))",
    "check memories: CHECK (origin IN ('user', 'chat'))",
    "columns agent_actions: id, run_id, tool, args_json, result_json, undo_json, risk, status, created_at, confirmed_at",
    "columns agent_runs: id, provider, prompt, status, started_at, ended_at, thread_id",
    "columns assignments: id, module_id, answer, questions, assignment_files, rubric_files, created_at, deleted_at",
    "columns challenge_attempts: id, challenge_id, module_id, question_index, answer, verdict, score, feedback, created_at",
    "columns challenges: id, module_id, title, questions, created_at, deleted_at",
    "columns chat_messages: id, thread_id, role, content, citations_json, attachments_json, created_at",
    "columns chat_threads: id, scope_json, title, created_at, updated_at, notes, notes_through",
    "columns chunk_vectors: chunk_id, model, embedding",
    "columns chunks: id, source_id, seq, heading, text, token_count, page_start, page_end, start_ms, end_ms, anchor",
    "columns cite_keys: source_id, cite_key",
    "columns code_folders: id, name, path, created_at, opened_at",
    "columns course_modules: id, course_id, title, week, position, done_at, created_at, deleted_at",
    "columns courses: id, term_id, code, title, credits, instructors, meetings, objectives, assessment, assessments, grade, syllabus_source_ids, position, created_at, updated_at, deleted_at",
    "columns deck_templates: id, name, builtin, dir, size_cx, size_cy, info, created_at, deleted_at",
    "columns decks: id, title, template_id, origin, source_ids, draft_id, slide_count, created_at, updated_at, deleted_at",
    "columns degree: id, kind, program, started_on, expected_end",
    "columns draft_ai_events: id, draft_id, run_id, at, kind, outcome, chars_before, chars_after, section, provider, model",
    "columns draft_citations: draft_id, source_id",
    "columns draft_files: draft_id, rel_path, hash, size, mtime_ns",
    "columns drafts: id, kind, title, path, main_file, engine, source_id, created_at, updated_at, opened_at, deleted_at",
    "columns figures: id, source_id, seq, page, bbox_json, file_path, caption, width, height",
    "columns flashcards: id, module_id, front, back, source_id, page, ease, interval_days, reps, due_on, last_grade, created_at, deleted_at",
    "columns folders: id, name, parent_id, position, created_at, deleted_at",
    "columns found_files: id, path, folder_id, name, title, size, modified_at, score, matched, is_paper, status, found_at, decided_at",
    "columns granted_folders: id, name, path, created_at",
    "columns import_accounts: id, provider, label, location, watch, cursor, last_sync_at, last_error, created_at",
    "columns import_folders: account_id, external_key, folder_id",
    "columns import_links: account_id, external_key, source_id, version, file_key",
    "columns memories: id, text, origin, created_at, updated_at",
    "columns milestones: id, title, kind, due_on, done_at, draft_id, course_id, position",
    "columns module_sources: module_id, source_id, position, added_at",
    "columns notes: id, title, body, folder, source_id, pinned, created_at, updated_at",
    "columns notifications: id, kind, title, body, route, created_at, read_at",
    "columns quiz_attempts: id, quiz_id, module_id, answers, correct, total, created_at",
    "columns quizzes: id, module_id, title, questions, created_at, deleted_at",
    "columns reading_sessions: id, source_id, started_at, ended_at, active_seconds, device_id",
    "columns settings: key, value_json",
    "columns source_annotations: source_id, data_json, updated_at",
    "columns source_fingerprints: source_id, runs, sketch",
    "columns source_folders: source_id, folder_id",
    "columns source_references: source_id, position, raw, label, doi, title, authors, year, page, cited_source_id",
    "columns source_segments: id, source_id, seq, kind, page, start_ms, end_ms, anchor, heading, text",
    "columns source_tags: source_id, tag_id",
    "columns source_vectors: source_id, model, embedding",
    "columns sources: id, kind, title, authors_json, year, venue, arxiv_id, abstract, doi, page_count, file_path, file_hash, origin, added_at, text_status, metadata_status, index_status, error, deleted_at, url, url_key, site_name, duration_seconds, fetched_at, read_override, last_position_json, last_position_at, section, is_own_work, language, storage_mode, link_path, link_size, pdf_hash",
    "columns summaries: source_id, kind, content_md, provider, model, prompt_version, created_at",
    "columns sync_changes: seq, tbl, pk, op, cols, old, at_ms",
    "columns sync_draft_writes: draft_id, rel_path, hash, prev, keep",
    "columns sync_held: tbl, pk, row_json",
    "columns sync_items: source_id, item_id, kind, item_json, at_ms, device",
    "columns sync_meta: tbl, pk, col, at_ms, device, value",
    "columns sync_peers: device, name, merged_seq, seen_at",
    "columns sync_state: key, value",
    "columns sync_tombstones: source_id, item_id, at_ms",
    "columns sync_wanted: hash, rel_path",
    "columns tags: id, name, color",
    "columns terms: id, kind, year, label, start_date, end_date, is_current, created_at",
    "columns watched_folders: id, path, kind, added_at, last_scan_at",
    "columns weekly_papers: week, key, position, title, authors_json, year, venue, doi, url, why, origin, cited_by, state, source_id, acted_at",
    "columns writing_days: draft_id, day, words",
    "fk agent_actions.run_id -> agent_runs(id) ON DELETE NO ACTION",
    "fk agent_runs.thread_id -> chat_threads(id) ON DELETE SET NULL",
    "fk assignments.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk challenge_attempts.challenge_id -> challenges(id) ON DELETE CASCADE",
    "fk challenge_attempts.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk challenges.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk chat_messages.thread_id -> chat_threads(id) ON DELETE CASCADE",
    "fk chunk_vectors.chunk_id -> chunks(id) ON DELETE CASCADE",
    "fk chunks.source_id -> sources(id) ON DELETE CASCADE",
    "fk cite_keys.source_id -> sources(id) ON DELETE CASCADE",
    "fk course_modules.course_id -> courses(id) ON DELETE CASCADE",
    "fk courses.term_id -> terms(id) ON DELETE CASCADE",
    "fk draft_citations.draft_id -> drafts(id) ON DELETE CASCADE",
    "fk draft_citations.source_id -> sources(id) ON DELETE NO ACTION",
    "fk draft_files.draft_id -> drafts(id) ON DELETE CASCADE",
    "fk drafts.source_id -> sources(id) ON DELETE NO ACTION",
    "fk figures.source_id -> sources(id) ON DELETE CASCADE",
    "fk flashcards.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk folders.parent_id -> folders(id) ON DELETE NO ACTION",
    "fk found_files.folder_id -> watched_folders(id) ON DELETE SET NULL",
    "fk import_folders.folder_id -> folders(id) ON DELETE CASCADE",
    "fk import_links.source_id -> sources(id) ON DELETE CASCADE",
    "fk milestones.course_id -> courses(id) ON DELETE SET NULL",
    "fk milestones.draft_id -> drafts(id) ON DELETE SET NULL",
    "fk module_sources.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk module_sources.source_id -> sources(id) ON DELETE CASCADE",
    "fk quiz_attempts.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk quiz_attempts.quiz_id -> quizzes(id) ON DELETE CASCADE",
    "fk quizzes.module_id -> course_modules(id) ON DELETE CASCADE",
    "fk reading_sessions.source_id -> sources(id) ON DELETE NO ACTION",
    "fk source_annotations.source_id -> sources(id) ON DELETE CASCADE",
    "fk source_fingerprints.source_id -> sources(id) ON DELETE CASCADE",
    "fk source_folders.folder_id -> folders(id) ON DELETE CASCADE",
    "fk source_folders.source_id -> sources(id) ON DELETE CASCADE",
    "fk source_references.cited_source_id -> sources(id) ON DELETE SET NULL",
    "fk source_references.source_id -> sources(id) ON DELETE CASCADE",
    "fk source_segments.source_id -> sources(id) ON DELETE CASCADE",
    "fk source_tags.source_id -> sources(id) ON DELETE CASCADE",
    "fk source_tags.tag_id -> tags(id) ON DELETE CASCADE",
    "fk source_vectors.source_id -> sources(id) ON DELETE CASCADE",
    "fk summaries.source_id -> sources(id) ON DELETE CASCADE",
    "fk writing_days.draft_id -> drafts(id) ON DELETE CASCADE",
    "index assignments_module on assignments (module_id, created_at)",
    "index challenge_attempts_challenge on challenge_attempts (challenge_id, question_index, created_at)",
    "index challenges_module on challenges (module_id, created_at)",
    "index chat_messages_thread on chat_messages (thread_id, created_at)",
    "index chunks_source_seq on chunks (source_id, seq) UNIQUE",
    "index course_modules_course on course_modules (course_id, position)",
    "index courses_term on courses (term_id, position)",
    "index decks_updated on decks (updated_at)",
    "index draft_ai_events_draft on draft_ai_events (draft_id, at)",
    "index flashcards_module on flashcards (module_id, due_on)",
    "index folders_parent on folders (parent_id)",
    "index found_files_status on found_files (status, score DESC)",
    "index import_links_source on import_links (source_id)",
    "index milestones_order on milestones (position)",
    "index module_sources_source on module_sources (source_id)",
    "index notes_by_folder on notes (folder, updated_at)",
    "index notes_by_source on notes (source_id)",
    "index notifications_created on notifications (created_at DESC)",
    "index notifications_unread on notifications (read_at) WHERE read_at IS NULL",
    "index quiz_attempts_module on quiz_attempts (module_id)",
    "index quiz_attempts_quiz on quiz_attempts (quiz_id, created_at)",
    "index quizzes_module on quizzes (module_id, created_at)",
    "index reading_sessions_source on reading_sessions (source_id)",
    "index source_folders_folder on source_folders (folder_id)",
    "index source_references_cited on source_references (cited_source_id)",
    "index source_references_doi on source_references (doi)",
    "index source_tags_tag on source_tags (tag_id)",
    "index sources_url_key on sources (url_key) UNIQUE WHERE url_key IS NOT NULL",
    "index terms_current on terms (is_current) UNIQUE WHERE is_current = 1",
    "index weekly_papers_key on weekly_papers (key)",
    "table agent_actions: args_json TEXT NOT NULL",
    "table agent_actions: confirmed_at TEXT",
    "table agent_actions: created_at TEXT NOT NULL",
    "table agent_actions: id TEXT PK1",
    "table agent_actions: result_json TEXT",
    "table agent_actions: risk TEXT NOT NULL",
    "table agent_actions: run_id TEXT",
    "table agent_actions: status TEXT NOT NULL",
    "table agent_actions: tool TEXT NOT NULL",
    "table agent_actions: undo_json TEXT",
    "table agent_runs: ended_at TEXT",
    "table agent_runs: id TEXT PK1",
    "table agent_runs: prompt TEXT NOT NULL",
    "table agent_runs: provider TEXT NOT NULL",
    "table agent_runs: started_at TEXT NOT NULL",
    "table agent_runs: status TEXT NOT NULL",
    "table agent_runs: thread_id TEXT",
    "table assignments: answer TEXT NOT NULL DEFAULT ''",
    "table assignments: assignment_files TEXT NOT NULL DEFAULT '[]'",
    "table assignments: created_at TEXT NOT NULL",
    "table assignments: deleted_at TEXT",
    "table assignments: id TEXT PK1",
    "table assignments: module_id TEXT NOT NULL",
    "table assignments: questions TEXT NOT NULL DEFAULT '[]'",
    "table assignments: rubric_files TEXT NOT NULL DEFAULT '[]'",
    "table challenge_attempts: answer TEXT NOT NULL DEFAULT ''",
    "table challenge_attempts: challenge_id TEXT NOT NULL",
    "table challenge_attempts: created_at TEXT NOT NULL",
    "table challenge_attempts: feedback TEXT NOT NULL DEFAULT ''",
    "table challenge_attempts: id TEXT PK1",
    "table challenge_attempts: module_id TEXT NOT NULL",
    "table challenge_attempts: question_index INTEGER NOT NULL",
    "table challenge_attempts: score INTEGER NOT NULL",
    "table challenge_attempts: verdict TEXT NOT NULL",
    "table challenges: created_at TEXT NOT NULL",
    "table challenges: deleted_at TEXT",
    "table challenges: id TEXT PK1",
    "table challenges: module_id TEXT NOT NULL",
    "table challenges: questions TEXT NOT NULL DEFAULT '[]'",
    "table challenges: title TEXT NOT NULL DEFAULT ''",
    "table chat_messages: attachments_json TEXT",
    "table chat_messages: citations_json TEXT",
    "table chat_messages: content TEXT NOT NULL",
    "table chat_messages: created_at TEXT NOT NULL",
    "table chat_messages: id TEXT PK1",
    "table chat_messages: role TEXT NOT NULL",
    "table chat_messages: thread_id TEXT NOT NULL",
    "table chat_threads: created_at TEXT NOT NULL",
    "table chat_threads: id TEXT PK1",
    "table chat_threads: notes TEXT",
    "table chat_threads: notes_through INTEGER NOT NULL DEFAULT 0",
    "table chat_threads: scope_json TEXT NOT NULL",
    "table chat_threads: title TEXT",
    "table chat_threads: updated_at TEXT NOT NULL",
    "table chunk_vectors: chunk_id INTEGER PK1",
    "table chunk_vectors: embedding BLOB NOT NULL",
    "table chunk_vectors: model TEXT NOT NULL",
    "table chunks: anchor TEXT",
    "table chunks: end_ms INTEGER",
    "table chunks: heading TEXT",
    "table chunks: id INTEGER PK1",
    "table chunks: page_end INTEGER",
    "table chunks: page_start INTEGER",
    "table chunks: seq INTEGER NOT NULL",
    "table chunks: source_id TEXT NOT NULL",
    "table chunks: start_ms INTEGER",
    "table chunks: text TEXT NOT NULL",
    "table chunks: token_count INTEGER NOT NULL",
    "table cite_keys: cite_key TEXT NOT NULL",
    "table cite_keys: source_id TEXT PK1",
    "table code_folders: created_at TEXT NOT NULL",
    "table code_folders: id TEXT PK1",
    "table code_folders: name TEXT NOT NULL",
    "table code_folders: opened_at TEXT NOT NULL",
    "table code_folders: path TEXT NOT NULL",
    "table course_modules: course_id TEXT NOT NULL",
    "table course_modules: created_at TEXT NOT NULL",
    "table course_modules: deleted_at TEXT",
    "table course_modules: done_at TEXT",
    "table course_modules: id TEXT PK1",
    "table course_modules: position INTEGER NOT NULL DEFAULT 0",
    "table course_modules: title TEXT NOT NULL",
    "table course_modules: week INTEGER",
    "table courses: assessment TEXT",
    "table courses: assessments TEXT NOT NULL DEFAULT '[]'",
    "table courses: code TEXT",
    "table courses: created_at TEXT NOT NULL",
    "table courses: credits REAL",
    "table courses: deleted_at TEXT",
    "table courses: grade TEXT",
    "table courses: id TEXT PK1",
    "table courses: instructors TEXT NOT NULL DEFAULT '[]'",
    "table courses: meetings TEXT NOT NULL DEFAULT '[]'",
    "table courses: objectives TEXT NOT NULL DEFAULT '[]'",
    "table courses: position INTEGER NOT NULL DEFAULT 0",
    "table courses: syllabus_source_ids TEXT NOT NULL DEFAULT '[]'",
    "table courses: term_id TEXT NOT NULL",
    "table courses: title TEXT NOT NULL DEFAULT ''",
    "table courses: updated_at TEXT NOT NULL",
    "table deck_templates: builtin INTEGER NOT NULL DEFAULT 0",
    "table deck_templates: created_at TEXT NOT NULL",
    "table deck_templates: deleted_at TEXT",
    "table deck_templates: dir TEXT NOT NULL",
    "table deck_templates: id TEXT PK1",
    "table deck_templates: info TEXT NOT NULL DEFAULT '{}'",
    "table deck_templates: name TEXT NOT NULL",
    "table deck_templates: size_cx INTEGER NOT NULL",
    "table deck_templates: size_cy INTEGER NOT NULL",
    "table decks: created_at TEXT NOT NULL",
    "table decks: deleted_at TEXT",
    "table decks: draft_id TEXT",
    "table decks: id TEXT PK1",
    "table decks: origin TEXT NOT NULL",
    "table decks: slide_count INTEGER NOT NULL DEFAULT 0",
    "table decks: source_ids TEXT NOT NULL DEFAULT '[]'",
    "table decks: template_id TEXT NOT NULL",
    "table decks: title TEXT NOT NULL",
    "table decks: updated_at TEXT NOT NULL",
    "table degree: expected_end TEXT",
    "table degree: id TEXT PK1",
    "table degree: kind TEXT NOT NULL",
    "table degree: program TEXT NOT NULL",
    "table degree: started_on TEXT",
    "table draft_ai_events: at TEXT NOT NULL",
    "table draft_ai_events: chars_after INTEGER NOT NULL",
    "table draft_ai_events: chars_before INTEGER NOT NULL",
    "table draft_ai_events: draft_id TEXT NOT NULL",
    "table draft_ai_events: id TEXT PK1",
    "table draft_ai_events: kind TEXT NOT NULL",
    "table draft_ai_events: model TEXT",
    "table draft_ai_events: outcome TEXT NOT NULL",
    "table draft_ai_events: provider TEXT",
    "table draft_ai_events: run_id TEXT",
    "table draft_ai_events: section TEXT",
    "table draft_citations: draft_id TEXT NOT NULL PK1",
    "table draft_citations: source_id TEXT NOT NULL PK2",
    "table draft_files: draft_id TEXT NOT NULL PK1",
    "table draft_files: hash TEXT NOT NULL",
    "table draft_files: mtime_ns INTEGER",
    "table draft_files: rel_path TEXT NOT NULL PK2",
    "table draft_files: size INTEGER NOT NULL",
    "table drafts: created_at TEXT NOT NULL",
    "table drafts: deleted_at TEXT",
    "table drafts: engine TEXT",
    "table drafts: id TEXT PK1",
    "table drafts: kind TEXT NOT NULL",
    "table drafts: main_file TEXT",
    "table drafts: opened_at TEXT",
    "table drafts: path TEXT NOT NULL",
    "table drafts: source_id TEXT",
    "table drafts: title TEXT NOT NULL",
    "table drafts: updated_at TEXT NOT NULL",
    "table figures: bbox_json TEXT",
    "table figures: caption TEXT",
    "table figures: file_path TEXT NOT NULL",
    "table figures: height INTEGER",
    "table figures: id TEXT PK1",
    "table figures: page INTEGER",
    "table figures: seq INTEGER NOT NULL",
    "table figures: source_id TEXT NOT NULL",
    "table figures: width INTEGER",
    "table flashcards: back TEXT NOT NULL",
    "table flashcards: created_at TEXT NOT NULL",
    "table flashcards: deleted_at TEXT",
    "table flashcards: due_on TEXT",
    "table flashcards: ease REAL NOT NULL DEFAULT 2.5",
    "table flashcards: front TEXT NOT NULL",
    "table flashcards: id TEXT PK1",
    "table flashcards: interval_days INTEGER NOT NULL DEFAULT 0",
    "table flashcards: last_grade INTEGER",
    "table flashcards: module_id TEXT NOT NULL",
    "table flashcards: page INTEGER",
    "table flashcards: reps INTEGER NOT NULL DEFAULT 0",
    "table flashcards: source_id TEXT",
    "table folders: created_at TEXT NOT NULL",
    "table folders: deleted_at TEXT",
    "table folders: id TEXT PK1",
    "table folders: name TEXT NOT NULL",
    "table folders: parent_id TEXT",
    "table folders: position INTEGER NOT NULL DEFAULT 0",
    "table found_files: decided_at TEXT",
    "table found_files: folder_id TEXT",
    "table found_files: found_at TEXT NOT NULL",
    "table found_files: id TEXT PK1",
    "table found_files: is_paper INTEGER NOT NULL DEFAULT 0",
    "table found_files: matched TEXT NOT NULL DEFAULT '[]'",
    "table found_files: modified_at TEXT NOT NULL",
    "table found_files: name TEXT NOT NULL",
    "table found_files: path TEXT NOT NULL",
    "table found_files: score INTEGER NOT NULL DEFAULT 0",
    "table found_files: size INTEGER NOT NULL",
    "table found_files: status TEXT NOT NULL DEFAULT 'pending'",
    "table found_files: title TEXT NOT NULL DEFAULT ''",
    "table granted_folders: created_at TEXT NOT NULL",
    "table granted_folders: id TEXT PK1",
    "table granted_folders: name TEXT NOT NULL",
    "table granted_folders: path TEXT NOT NULL",
    "table import_accounts: created_at TEXT NOT NULL",
    "table import_accounts: cursor TEXT",
    "table import_accounts: id TEXT PK1",
    "table import_accounts: label TEXT NOT NULL",
    "table import_accounts: last_error TEXT",
    "table import_accounts: last_sync_at TEXT",
    "table import_accounts: location TEXT NOT NULL",
    "table import_accounts: provider TEXT NOT NULL",
    "table import_accounts: watch INTEGER NOT NULL DEFAULT 1",
    "table import_folders: account_id TEXT NOT NULL PK1",
    "table import_folders: external_key TEXT NOT NULL PK2",
    "table import_folders: folder_id TEXT NOT NULL",
    "table import_links: account_id TEXT NOT NULL PK1",
    "table import_links: external_key TEXT NOT NULL PK2",
    "table import_links: file_key TEXT",
    "table import_links: source_id TEXT NOT NULL",
    "table import_links: version TEXT",
    "table memories: created_at TEXT NOT NULL",
    "table memories: id TEXT PK1",
    "table memories: origin TEXT NOT NULL",
    "table memories: text TEXT NOT NULL",
    "table memories: updated_at TEXT NOT NULL",
    "table milestones: course_id TEXT",
    "table milestones: done_at TEXT",
    "table milestones: draft_id TEXT",
    "table milestones: due_on TEXT",
    "table milestones: id TEXT PK1",
    "table milestones: kind TEXT NOT NULL",
    "table milestones: position INTEGER NOT NULL",
    "table milestones: title TEXT NOT NULL",
    "table module_sources: added_at TEXT NOT NULL",
    "table module_sources: module_id TEXT NOT NULL PK1",
    "table module_sources: position INTEGER NOT NULL DEFAULT 0",
    "table module_sources: source_id TEXT NOT NULL PK2",
    "table notes: body TEXT NOT NULL DEFAULT ''",
    "table notes: created_at TEXT NOT NULL",
    "table notes: folder TEXT NOT NULL DEFAULT ''",
    "table notes: id TEXT PK1",
    "table notes: pinned INTEGER NOT NULL DEFAULT 0",
    "table notes: source_id TEXT",
    "table notes: title TEXT NOT NULL",
    "table notes: updated_at TEXT NOT NULL",
    "table notifications: body TEXT NOT NULL DEFAULT ''",
    "table notifications: created_at TEXT NOT NULL",
    "table notifications: id TEXT PK1",
    "table notifications: kind TEXT NOT NULL",
    "table notifications: read_at TEXT",
    "table notifications: route TEXT NOT NULL DEFAULT ''",
    "table notifications: title TEXT NOT NULL",
    "table quiz_attempts: answers TEXT NOT NULL DEFAULT '[]'",
    "table quiz_attempts: correct INTEGER NOT NULL",
    "table quiz_attempts: created_at TEXT NOT NULL",
    "table quiz_attempts: id TEXT PK1",
    "table quiz_attempts: module_id TEXT NOT NULL",
    "table quiz_attempts: quiz_id TEXT NOT NULL",
    "table quiz_attempts: total INTEGER NOT NULL",
    "table quizzes: created_at TEXT NOT NULL",
    "table quizzes: deleted_at TEXT",
    "table quizzes: id TEXT PK1",
    "table quizzes: module_id TEXT NOT NULL",
    "table quizzes: questions TEXT NOT NULL DEFAULT '[]'",
    "table quizzes: title TEXT NOT NULL DEFAULT ''",
    "table reading_sessions: active_seconds INTEGER NOT NULL DEFAULT 0",
    "table reading_sessions: device_id TEXT",
    "table reading_sessions: ended_at TEXT",
    "table reading_sessions: id TEXT PK1",
    "table reading_sessions: source_id TEXT NOT NULL",
    "table reading_sessions: started_at TEXT NOT NULL",
    "table settings: key TEXT PK1",
    "table settings: value_json TEXT NOT NULL",
    "table source_annotations: data_json TEXT NOT NULL",
    "table source_annotations: source_id TEXT PK1",
    "table source_annotations: updated_at TEXT NOT NULL",
    "table source_fingerprints: runs INTEGER NOT NULL",
    "table source_fingerprints: sketch BLOB NOT NULL",
    "table source_fingerprints: source_id TEXT PK1",
    "table source_folders: folder_id TEXT NOT NULL PK2",
    "table source_folders: source_id TEXT NOT NULL PK1",
    "table source_references: authors TEXT",
    "table source_references: cited_source_id TEXT",
    "table source_references: doi TEXT",
    "table source_references: label TEXT",
    "table source_references: page INTEGER",
    "table source_references: position INTEGER NOT NULL PK2",
    "table source_references: raw TEXT NOT NULL",
    "table source_references: source_id TEXT NOT NULL PK1",
    "table source_references: title TEXT",
    "table source_references: year INTEGER",
    "table source_segments: anchor TEXT",
    "table source_segments: end_ms INTEGER",
    "table source_segments: heading TEXT",
    "table source_segments: id INTEGER PK1",
    "table source_segments: kind TEXT NOT NULL",
    "table source_segments: page INTEGER",
    "table source_segments: seq INTEGER NOT NULL",
    "table source_segments: source_id TEXT NOT NULL",
    "table source_segments: start_ms INTEGER",
    "table source_segments: text TEXT NOT NULL",
    "table source_tags: source_id TEXT NOT NULL PK1",
    "table source_tags: tag_id TEXT NOT NULL PK2",
    "table source_vectors: embedding BLOB NOT NULL",
    "table source_vectors: model TEXT NOT NULL",
    "table source_vectors: source_id TEXT PK1",
    "table sources: abstract TEXT",
    "table sources: added_at TEXT NOT NULL",
    "table sources: arxiv_id TEXT",
    "table sources: authors_json TEXT NOT NULL DEFAULT '[]'",
    "table sources: deleted_at TEXT",
    "table sources: doi TEXT",
    "table sources: duration_seconds INTEGER",
    "table sources: error TEXT",
    "table sources: fetched_at TEXT",
    "table sources: file_hash TEXT",
    "table sources: file_path TEXT",
    "table sources: id TEXT PK1",
    "table sources: index_status TEXT DEFAULT 'pending'",
    "table sources: is_own_work INTEGER NOT NULL DEFAULT 0",
    "table sources: kind TEXT DEFAULT 'pdf'",
    "table sources: language TEXT",
    "table sources: last_position_at TEXT",
    "table sources: last_position_json TEXT",
    "table sources: link_path TEXT",
    "table sources: link_size INTEGER",
    "table sources: metadata_status TEXT DEFAULT 'pending'",
    "table sources: origin TEXT NOT NULL",
    "table sources: page_count INTEGER",
    "table sources: pdf_hash TEXT",
    "table sources: read_override TEXT",
    "table sources: section TEXT",
    "table sources: site_name TEXT",
    "table sources: storage_mode TEXT DEFAULT 'copy'",
    "table sources: text_status TEXT DEFAULT 'pending'",
    "table sources: title TEXT NOT NULL",
    "table sources: url TEXT",
    "table sources: url_key TEXT",
    "table sources: venue TEXT",
    "table sources: year INTEGER",
    "table summaries: content_md TEXT NOT NULL",
    "table summaries: created_at TEXT NOT NULL",
    "table summaries: kind TEXT NOT NULL PK2",
    "table summaries: model TEXT",
    "table summaries: prompt_version TEXT",
    "table summaries: provider TEXT",
    "table summaries: source_id TEXT NOT NULL PK1",
    "table sync_changes: at_ms INTEGER NOT NULL",
    "table sync_changes: cols TEXT NOT NULL DEFAULT '{}'",
    "table sync_changes: old TEXT",
    "table sync_changes: op TEXT NOT NULL",
    "table sync_changes: pk TEXT NOT NULL",
    "table sync_changes: seq INTEGER PK1",
    "table sync_changes: tbl TEXT NOT NULL",
    "table sync_draft_writes: draft_id TEXT NOT NULL PK1",
    "table sync_draft_writes: hash TEXT",
    "table sync_draft_writes: keep INTEGER NOT NULL DEFAULT 0",
    "table sync_draft_writes: prev TEXT",
    "table sync_draft_writes: rel_path TEXT NOT NULL PK2",
    "table sync_held: pk TEXT NOT NULL PK2",
    "table sync_held: row_json TEXT NOT NULL",
    "table sync_held: tbl TEXT NOT NULL PK1",
    "table sync_items: at_ms INTEGER NOT NULL",
    "table sync_items: device TEXT NOT NULL",
    "table sync_items: item_id TEXT NOT NULL PK2",
    "table sync_items: item_json TEXT NOT NULL",
    "table sync_items: kind TEXT NOT NULL",
    "table sync_items: source_id TEXT NOT NULL PK1",
    "table sync_meta: at_ms INTEGER NOT NULL",
    "table sync_meta: col TEXT NOT NULL PK3",
    "table sync_meta: device TEXT NOT NULL",
    "table sync_meta: pk TEXT NOT NULL PK2",
    "table sync_meta: tbl TEXT NOT NULL PK1",
    "table sync_meta: value TEXT",
    "table sync_peers: device TEXT PK1",
    "table sync_peers: merged_seq INTEGER NOT NULL DEFAULT 0",
    "table sync_peers: name TEXT",
    "table sync_peers: seen_at TEXT",
    "table sync_state: key TEXT PK1",
    "table sync_state: value TEXT NOT NULL",
    "table sync_tombstones: at_ms INTEGER NOT NULL",
    "table sync_tombstones: item_id TEXT NOT NULL PK2",
    "table sync_tombstones: source_id TEXT NOT NULL PK1",
    "table sync_wanted: hash TEXT NOT NULL PK1",
    "table sync_wanted: rel_path TEXT NOT NULL PK2",
    "table tags: color TEXT",
    "table tags: id TEXT PK1",
    "table tags: name TEXT NOT NULL",
    "table terms: created_at TEXT NOT NULL",
    "table terms: end_date TEXT",
    "table terms: id TEXT PK1",
    "table terms: is_current INTEGER NOT NULL DEFAULT 0",
    "table terms: kind TEXT NOT NULL",
    "table terms: label TEXT NOT NULL DEFAULT ''",
    "table terms: start_date TEXT",
    "table terms: year INTEGER NOT NULL",
    "table watched_folders: added_at TEXT NOT NULL",
    "table watched_folders: id TEXT PK1",
    "table watched_folders: kind TEXT NOT NULL DEFAULT 'folder'",
    "table watched_folders: last_scan_at TEXT",
    "table watched_folders: path TEXT NOT NULL",
    "table weekly_papers: acted_at TEXT",
    "table weekly_papers: authors_json TEXT NOT NULL DEFAULT '[]'",
    "table weekly_papers: cited_by INTEGER",
    "table weekly_papers: doi TEXT",
    "table weekly_papers: key TEXT NOT NULL PK2",
    "table weekly_papers: origin TEXT NOT NULL",
    "table weekly_papers: position INTEGER NOT NULL",
    "table weekly_papers: source_id TEXT",
    "table weekly_papers: state TEXT NOT NULL DEFAULT 'new'",
    "table weekly_papers: title TEXT NOT NULL",
    "table weekly_papers: url TEXT",
    "table weekly_papers: venue TEXT",
    "table weekly_papers: week TEXT NOT NULL PK1",
    "table weekly_papers: why TEXT NOT NULL DEFAULT ''",
    "table weekly_papers: year INTEGER",
    "table writing_days: day TEXT NOT NULL PK2",
    "table writing_days: draft_id TEXT NOT NULL PK1",
    "table writing_days: words INTEGER NOT NULL",
    "trigger chunks_fts_delete on chunks: "
    "CREATE TRIGGER chunks_fts_delete AFTER DELETE ON chunks BEGIN "
    "INSERT INTO chunks_fts (chunks_fts, rowid, heading, text) VALUES ('delete', old.id, old.heading, old.text); END",
    "trigger chunks_fts_insert on chunks: "
    "CREATE TRIGGER chunks_fts_insert AFTER INSERT ON chunks BEGIN "
    "INSERT INTO chunks_fts (rowid, heading, text) VALUES (new.id, new.heading, new.text); END",
    "trigger chunks_fts_update on chunks: "
    "CREATE TRIGGER chunks_fts_update AFTER UPDATE ON chunks BEGIN "
    "INSERT INTO chunks_fts (chunks_fts, rowid, heading, text) VALUES ('delete', old.id, old.heading, old.text); "
    "INSERT INTO chunks_fts (rowid, heading, text) VALUES (new.id, new.heading, new.text); END",
    "trigger chunks_trigram_delete on chunks: "
    "CREATE TRIGGER chunks_trigram_delete AFTER DELETE ON chunks "
    "WHEN old.heading GLOB " QUILO_CJK_GLOB " OR old.text GLOB " QUILO_CJK_GLOB
    " BEGIN "
    "INSERT INTO chunks_trigram (chunks_trigram, rowid, heading, text) VALUES ('delete', old.id, old.heading, old.text); END",
    "trigger chunks_trigram_insert on chunks: "
    "CREATE TRIGGER chunks_trigram_insert AFTER INSERT ON chunks "
    "WHEN new.heading GLOB " QUILO_CJK_GLOB " OR new.text GLOB " QUILO_CJK_GLOB
    " BEGIN "
    "INSERT INTO chunks_trigram (rowid, heading, text) VALUES (new.id, new.heading, new.text); END",
    "trigger chunks_trigram_update_new on chunks: "
    "CREATE TRIGGER chunks_trigram_update_new AFTER UPDATE ON chunks "
    "WHEN new.heading GLOB " QUILO_CJK_GLOB " OR new.text GLOB " QUILO_CJK_GLOB
    " BEGIN "
    "INSERT INTO chunks_trigram (rowid, heading, text) VALUES (new.id, new.heading, new.text); END",
    "trigger chunks_trigram_update_old on chunks: "
    "CREATE TRIGGER chunks_trigram_update_old AFTER UPDATE ON chunks "
    "WHEN old.heading GLOB " QUILO_CJK_GLOB " OR old.text GLOB " QUILO_CJK_GLOB
    " BEGIN "
    "INSERT INTO chunks_trigram (chunks_trigram, rowid, heading, text) VALUES ('delete', old.id, old.heading, old.text); END",
    "unique cite_keys (cite_key)",
    "unique code_folders (path)",
    "unique drafts (path)",
    "unique figures (source_id, seq)",
    "unique found_files (path)",
    "unique granted_folders (path)",
    "unique import_accounts (provider, location)",
    "unique source_segments (source_id, seq)",
    "unique sources (doi)",
    "unique sources (file_hash)",
    "unique tags (name)",
    "unique watched_folders (path)",
    "view source_reading (source_id, total_active_seconds, last_read_at, session_count): "
    "CREATE VIEW source_reading AS SELECT s.id AS source_id, "
    "COALESCE(SUM(r.active_seconds), 0) AS total_active_seconds, MAX(r.ended_at) AS last_read_at, "
    "COUNT(r.id) AS session_count FROM sources s LEFT JOIN reading_sessions r ON r.source_id = s.id "
    "GROUP BY s.id",
    "virtual chunks_fts: CREATE VIRTUAL TABLE chunks_fts USING fts5( heading, text, content='chunks', content_rowid='id', tokenize='porter unicode61' )",
    "virtual chunks_trigram: CREATE VIRTUAL TABLE chunks_trigram USING fts5( heading, text, content='chunks', content_rowid='id', tokenize='trigram' )",
    "without rowid sync_draft_writes",
    "without rowid sync_held",
    "without rowid sync_items",
    "without rowid sync_meta",
    "without rowid sync_tombstones",
    "without rowid sync_wanted",
};

#undef QUILO_CJK_GLOB

sql::Connection open_raw(const std::filesystem::path& dir) {
  auto conn = sql::Connection::open(dir / kDatabaseFileName, sql::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON").has_value());
  return std::move(*conn);
}

void expect_golden(const std::vector<std::string>& actual) {
  std::set<std::string> want(kGoldenSchema.begin(), kGoldenSchema.end());
  std::set<std::string> have(actual.begin(), actual.end());
  for (const auto& line : want) EXPECT_TRUE(have.contains(line)) << "missing: " << line;
  for (const auto& line : have) EXPECT_TRUE(want.contains(line)) << "unexpected: " << line;
}

TEST(Migrations, AreNumberedInOrderWithMatchingNames) {
  auto all = migrations();
  ASSERT_EQ(all.size(), 34u);
  EXPECT_EQ(latest_schema_version(), 34);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].version, static_cast<int>(i) + 1);
    EXPECT_TRUE(all[i].name.starts_with(fmt::format("{:04d}_", i + 1))) << all[i].name;
    EXPECT_TRUE(names.insert(all[i].name).second) << all[i].name;
  }
}

TEST(Migrations, NewDatabaseGetsTheWholeSchema) {
  auto dir = testing::scratch_dir();
  auto conn = open_raw(dir);
  auto report = run_migrations(conn);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->applied, 34);
  EXPECT_EQ(report->version, 34);
  EXPECT_EQ(conn.user_version().value_or(-1), 34);
  expect_golden(testing::dump_schema(conn));

  // The sync state starts outside a merge.
  auto applying = conn.query_value<std::string>("SELECT value FROM sync_state WHERE key = 'applying'");
  ASSERT_TRUE(applying.has_value());
  EXPECT_EQ(applying->value_or(""), "0");

  // Each migration runs once.
  auto again = run_migrations(conn);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->applied, 0);
  EXPECT_EQ(again->version, 34);
}

class HalfwayMigration : public ::testing::TestWithParam<int> {};

TEST_P(HalfwayMigration, ReopenedDatabaseReachesTheSameSchema) {
  const int stop = GetParam();
  auto dir = testing::scratch_dir();
  {
    auto conn = open_raw(dir);
    auto first = run_migrations(conn, stop);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->applied, stop);
    EXPECT_EQ(conn.user_version().value_or(-1), stop);
  }
  auto db = Db::open(dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto w = db->writer();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->user_version().value_or(-1), 34);
  expect_golden(testing::dump_schema(**w));
}

INSTANTIATE_TEST_SUITE_P(Stops, HalfwayMigration, ::testing::Values(1, 2, 3, 17, 29, 33));

TEST(Migrations, RowsWrittenBeforeLaterMigrationsSurviveThem) {
  auto dir = testing::scratch_dir();
  {
    auto conn = open_raw(dir);
    ASSERT_TRUE(run_migrations(conn, 1).has_value());
    // A paper from the first schema, read for a while at version 2.
    ASSERT_TRUE(conn.execute("INSERT INTO papers (id, title, origin, added_at) VALUES (?1, ?2, ?3, ?4)", "p1",
                             "Old paper", "import", "2025-01-01T00:00:00.000000Z")
                    .has_value());
    ASSERT_TRUE(run_migrations(conn, 2).has_value());
    ASSERT_TRUE(
        conn.execute("INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds) "
                     "VALUES ('r1', 'p1', 'a', 'b', 30)")
            .has_value());
    // A chunk in Japanese indexed before the trigram index existed.
    ASSERT_TRUE(run_migrations(conn, 29).has_value());
    ASSERT_TRUE(conn.execute("INSERT INTO chunks (source_id, seq, heading, text, token_count) "
                             "VALUES ('p1', 0, NULL, '東京大学の研究', 3)")
                    .has_value());
    // A code folder opened before the code-sources migration.
    ASSERT_TRUE(conn.execute("INSERT INTO code_folders (id, name, path, created_at, opened_at) "
                             "VALUES ('c1', 'proj', '/home/u/proj', 't0', 't1')")
                    .has_value());
  }
  auto db = Db::open(dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto w = db->writer();
  ASSERT_TRUE(w.has_value());
  sql::Connection& c = **w;

  EXPECT_EQ(c.query_value<std::string>("SELECT title FROM sources WHERE id = 'p1'").value_or(std::nullopt),
            "Old paper");
  EXPECT_EQ(
      c.query_value<std::int64_t>("SELECT total_active_seconds FROM source_reading WHERE source_id = 'p1'")
          .value_or(std::nullopt),
      30);
  EXPECT_EQ(
      c.query_value<std::int64_t>("SELECT count(*) FROM chunks_trigram WHERE chunks_trigram MATCH '東京大'")
          .value_or(std::nullopt),
      1);
  auto stmt = c.prepare(
      "SELECT kind, title, file_path, storage_mode, origin, is_own_work, added_at "
      "FROM sources WHERE id = 'c1'");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->get<std::string>(0).value(), "code");
  EXPECT_EQ(stmt->get<std::string>(1).value(), "proj");
  EXPECT_EQ(stmt->get<std::string>(2).value(), "/home/u/proj");
  EXPECT_EQ(stmt->get<std::string>(3).value(), "link");
  EXPECT_EQ(stmt->get<std::string>(4).value(), "code");
  EXPECT_EQ(stmt->get<std::int64_t>(5).value(), 1);
  EXPECT_EQ(stmt->get<std::string>(6).value(), "t0");
}

TEST(Migrations, AFailingMigrationLeavesNothingOfItself) {
  auto dir = testing::scratch_dir();
  auto conn = open_raw(dir);
  ASSERT_TRUE(run_migrations(conn, 21).has_value());
  // Migration 22 creates code_folders; an object already holding the name makes it fail.
  ASSERT_TRUE(conn.exec("CREATE VIEW code_folders AS SELECT 1 AS x").has_value());
  auto report = run_migrations(conn);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, CoreErrorKind::Database);
  EXPECT_NE(report.error().text.find("0022_code"), std::string::npos) << report.error().text;
  EXPECT_EQ(conn.user_version().value_or(-1), 21);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(
      conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'granted_folders'")
          .value_or(std::nullopt),
      0);
}

}  // namespace
}  // namespace quilo::core
