// Uses of the generated command bindings as the interface will make them. Every line
// compiles except the one after each @ts-expect-error, which must be refused.
import { Failure, invokeCommand, Invoke, PingReply } from "./commands";
import { DuplicateItem, PdfFindResult, SourceMetadata } from "./commands";

declare const invoke: Invoke;
declare function keep(...values: unknown[]): void;

export async function uses(): Promise<void> {
  const reply: PingReply = await invokeCommand(invoke, "ping", { message: "hi" });
  const version: string = reply.coreVersion;
  const pending: string | null = await invokeCommand(invoke, "update_pending", {});
  const supported: boolean = await invokeCommand(invoke, "web_view_supported", {});
  const recorded: null = await invokeCommand(invoke, "troubleshoot_record", { area: "app", message: "m", fix: false });
  await invokeCommand(invoke, "troubleshoot_record", {
    area: "ai",
    message: "m",
    detail: null,
    provider: "openai",
    fix: true,
  });
  const failure: Failure | null = await invokeCommand(invoke, "troubleshoot_take_pending", {});
  const detail: string | null = failure ? failure.detail : null;
  keep(version, pending, supported, recorded, detail);

  // @ts-expect-error: `message` is required
  await invokeCommand(invoke, "ping", {});
  // @ts-expect-error: `message` is text
  await invokeCommand(invoke, "ping", { message: 5 });
  // @ts-expect-error: the reply has no member `version`
  keep(reply.version);
  // @ts-expect-error: `fix` is required
  await invokeCommand(invoke, "troubleshoot_record", { area: "app", message: "m" });
  // @ts-expect-error: the command takes no arguments
  await invokeCommand(invoke, "update_pending", { slot: 1 });
  // @ts-expect-error: the answer may be null
  const always: string = await invokeCommand(invoke, "update_pending", {});
  // @ts-expect-error: a name of the index that this build does not serve
  await invokeCommand(invoke, "chat_send", {});
  // @ts-expect-error: no command has this name
  await invokeCommand(invoke, "Ping", { message: "hi" });
  keep(always);
}

export async function organisationUses(): Promise<void> {
  const hits = await invokeCommand(invoke, "search", { query: "entropy", scope: { kind: "folder", id: "f" } });
  const page: number | null = hits[0].location.page_start;
  const score: number | null = hits[0].score;
  await invokeCommand(invoke, "search", { query: "x", scope: null, limit: 5 });
  await invokeCommand(invoke, "save_reading_position", { sourceId: "s", position: { page: 4, ms: null, anchor: null } });
  const overview = await invokeCommand(invoke, "home_overview", {});
  const at: string = overview.continue_reading[0].last_read_at;
  const tag = await invokeCommand(invoke, "create_tag", { name: "ML", color: null });
  const count: number = tag.source_count;
  keep(page, score, at, count);

  // @ts-expect-error: a scope names one of its kinds
  await invokeCommand(invoke, "search", { query: "x", scope: { kind: "Library" } });
  // @ts-expect-error: a folder scope needs its id
  await invokeCommand(invoke, "search", { query: "x", scope: { kind: "folder" } });
  // @ts-expect-error: `keepOthers` is required
  await invokeCommand(invoke, "file_sources", { folderId: "f", sourceIds: [] });
}

export async function metadataUses(): Promise<void> {
  const details: SourceMetadata = await invokeCommand(invoke, "get_metadata", { id: "s" });
  const family: string = details.authors[0].family;
  const saved: SourceMetadata = await invokeCommand(invoke, "update_metadata", {
    id: "s",
    edit: { title: "T", authors: ["Ada Lovelace"], year: null, venue: null, doi: null, arxiv_id: null, abstract: null },
  });
  const found: DuplicateItem[] = await invokeCommand(invoke, "list_duplicates", {});
  const settled: null = await invokeCommand(invoke, "resolve_duplicate", { sourceId: "s", resolution: "keep_both" });
  const pdf: PdfFindResult = await invokeCommand(invoke, "reference_find_pdf", { id: "s" });
  const on: boolean = await invokeCommand(invoke, "import_citation_files", {});
  keep(family, saved.metadata_status, found[0].duplicate_of_title, settled, pdf.url, on);

  // @ts-expect-error: a resolution is one of two words
  await invokeCommand(invoke, "resolve_duplicate", { sourceId: "s", resolution: "drop" });
}
