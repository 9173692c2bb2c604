// Turning a chat or tool scope into the live source ids it covers.

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct LiveRow {
  std::string id;
  std::string kind;
};

[[nodiscard]] Result<std::vector<LiveRow>> live_sources(Conn& conn) {
  auto stmt = QUILO_TRY(conn.prepare("SELECT id, kind FROM sources WHERE deleted_at IS NULL"));
  std::vector<LiveRow> rows;
  while (QUILO_TRY(stmt.step())) {
    LiveRow row;
    row.id = QUILO_TRY(stmt.get<std::string>(0));
    row.kind = QUILO_TRY(stmt.get<std::optional<std::string>>(1)).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

using IdSet = std::unordered_set<std::string>;

[[nodiscard]] Result<IdSet> by_kind(Conn& conn, bool (*keep)(std::string_view kind)) {
  auto rows = QUILO_TRY(live_sources(conn));
  IdSet out;
  for (auto& row : rows)
    if (keep(row.kind)) out.insert(std::move(row.id));
  return out;
}

[[nodiscard]] Result<IdSet> listed(Conn& conn, const std::vector<std::string>& ids) {
  auto rows = QUILO_TRY(live_sources(conn));
  IdSet live;
  live.reserve(rows.size());
  for (auto& row : rows) live.insert(std::move(row.id));
  IdSet out;
  for (const auto& id : ids)
    if (live.contains(id)) out.insert(id);
  return out;
}

[[nodiscard]] Result<IdSet> tagged(Conn& conn, std::string_view tag_id) {
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT st.source_id FROM source_tags st JOIN sources s ON s.id = st.source_id "
                             "WHERE st.tag_id = ?1 AND s.deleted_at IS NULL"));
  QUILO_TRY_VOID(stmt.bind(1, tag_id));
  IdSet out;
  while (QUILO_TRY(stmt.step())) out.insert(QUILO_TRY(stmt.get<std::string>(0)));
  return out;
}

bool library_kind(std::string_view kind) { return kind != "code" && kind != "draft"; }
bool draft_kind(std::string_view kind) { return kind == "draft"; }
bool code_kind(std::string_view kind) { return kind == "code"; }

}  // namespace

Result<std::unordered_set<std::string>> scope_source_ids(Conn& conn, const Scope& scope) {
  return std::visit(Overloaded{
                        [&](const scope::Library&) { return by_kind(conn, library_kind); },
                        [&](const scope::Anything&) { return by_kind(conn, library_kind); },
                        [&](const scope::MyWriting&) { return by_kind(conn, draft_kind); },
                        [&](const scope::MyCode&) { return by_kind(conn, code_kind); },
                        [&](const scope::Sources& s) { return listed(conn, s.ids); },
                        [&](const scope::Source& s) { return listed(conn, {s.id}); },
                        [&](const scope::Folder& f) -> Result<IdSet> {
                          auto ids = QUILO_TRY(folder_source_ids(conn, f.id));
                          return IdSet(std::make_move_iterator(ids.begin()),
                                       std::make_move_iterator(ids.end()));
                        },
                        [&](const scope::Tag& t) { return tagged(conn, t.id); },
                    },
                    scope);
}

Result<std::unordered_set<std::string>> scope_source_ids(const Db& db, const Scope& scope) {
  auto run = [&](Conn& c) { return scope_source_ids(c, scope); };
  // The folder and tag scopes answer like the other lookups of folders and tags, which
  // fail on a poisoned writer lock; the source lists read the pool whatever its state.
  if (std::holds_alternative<scope::Folder>(scope) || std::holds_alternative<scope::Tag>(scope))
    return db.read(run);
  return db.with_reader(run);
}

std::string scope_to_json(const Scope& scope) {
  Json j = Json::object();
  std::visit(Overloaded{
                 [&](const scope::Library&) { j["kind"] = "library"; },
                 [&](const scope::MyWriting&) { j["kind"] = "my_writing"; },
                 [&](const scope::MyCode&) { j["kind"] = "my_code"; },
                 [&](const scope::Sources& s) {
                   j["kind"] = "sources";
                   j["ids"] = s.ids;
                 },
                 [&](const scope::Source& s) {
                   j["kind"] = "source";
                   j["id"] = s.id;
                 },
                 [&](const scope::Folder& f) {
                   j["kind"] = "folder";
                   j["id"] = f.id;
                 },
                 [&](const scope::Tag& t) {
                   j["kind"] = "tag";
                   j["id"] = t.id;
                 },
                 [&](const scope::Anything&) { j["kind"] = "anything"; },
             },
             scope);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Scope> scope_from_json(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected(CoreError::invalid(fmt::format("scope {}", why)));
  };
  JsonValue j = JsonValue::parse(text, nullptr, false);
  if (j.is_discarded()) return bad("is not valid JSON");
  if (!j.is_object()) return bad("is not an object");
  auto kind_it = j.find("kind");
  if (kind_it == j.end() || !kind_it->is_string()) return bad("has no kind");
  const auto& kind = kind_it->get_ref<const std::string&>();
  auto id = [&]() -> std::optional<std::string> {
    auto it = j.find("id");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (kind == "library") return Scope{scope::Library{}};
  if (kind == "my_writing") return Scope{scope::MyWriting{}};
  if (kind == "my_code") return Scope{scope::MyCode{}};
  if (kind == "anything") return Scope{scope::Anything{}};
  if (kind == "sources") {
    auto it = j.find("ids");
    if (it == j.end() || !it->is_array()) return bad("sources without ids");
    scope::Sources s;
    for (const auto& v : *it) {
      if (!v.is_string()) return bad("sources with an id that is not text");
      s.ids.push_back(v.get<std::string>());
    }
    return Scope{std::move(s)};
  }
  if (kind == "source" || kind == "folder" || kind == "tag") {
    auto v = id();
    if (!v) return bad(fmt::format("{} without an id", kind));
    if (kind == "source") return Scope{scope::Source{std::move(*v)}};
    if (kind == "folder") return Scope{scope::Folder{std::move(*v)}};
    return Scope{scope::Tag{std::move(*v)}};
  }
  return bad(fmt::format("kind {}", kind));
}

}  // namespace quilo::core
