// Documents read from a block reader or from memory, and pages: a page is interpreted once,
// within the run's bounds, into a display list of its content and the list of its objects;
// text, objects and drawing all work from what that one run kept.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.hpp"

namespace quilo::pdfium {

// ---- reading through the caller's block reader ----

namespace {

int block_next(fz_context* ctx, fz_stream* stm, std::size_t) {
  auto* src = static_cast<BlockSource*>(stm->state);
  const std::uint64_t length = src->access->file_length;
  if (src->position >= length) return EOF;
  const auto n =
      static_cast<unsigned long>(std::min<std::uint64_t>(sizeof src->buffer, length - src->position));
  if (src->access->get_block == nullptr ||
      src->access->get_block(src->access->param, static_cast<unsigned long>(src->position), src->buffer, n) ==
          0) {
    src->failed = true;
    fz_throw(ctx, FZ_ERROR_GENERIC, "the file could not be read at offset %llu",
             static_cast<unsigned long long>(src->position));
  }
  src->position += n;
  stm->rp = src->buffer;
  stm->wp = src->buffer + n;
  stm->pos = static_cast<int64_t>(src->position);
  return *stm->rp++;
}

void block_seek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* src = static_cast<BlockSource*>(stm->state);
  const auto length = static_cast<int64_t>(src->access->file_length);
  int64_t target = offset;
  if (whence == SEEK_CUR) target = stm->pos - (stm->wp - stm->rp) + offset;
  if (whence == SEEK_END) target = length + offset;
  target = std::clamp<int64_t>(target, 0, length);
  src->position = static_cast<std::uint64_t>(target);
  stm->pos = target;
  stm->rp = stm->wp = src->buffer;
}

void block_drop(fz_context*, void*) {}  // the document owns the source

unsigned long open_error(const BlockSource* source, int caught, const char* message) {
  if (source != nullptr && source->failed) return FPDF_ERR_FILE;
  if (caught == FZ_ERROR_MEMORY) return FPDF_ERR_UNKNOWN;
  if (message != nullptr &&
      (std::strstr(message, "crypt") != nullptr || std::strstr(message, "security") != nullptr))
    return FPDF_ERR_SECURITY;
  return FPDF_ERR_FORMAT;
}

}  // namespace

Document* open_document(fz_context* ctx, MemoryGauge* gauge, BlockSource* source, const void* data,
                        std::size_t size, const char* password, unsigned long* error) {
  fz_stream* stm = nullptr;
  pdf_document* doc = nullptr;
  int pages = 0;
  int caught = 0;
  unsigned long code = FPDF_ERR_SUCCESS;
  char message[256] = "";
  fz_var(stm);
  fz_var(doc);
  fz_var(pages);
  fz_var(code);
  fz_try(ctx) {
    if (source != nullptr) {
      stm = fz_new_stream(ctx, source, block_next, block_drop);
      stm->seek = block_seek;
    } else {
      stm = fz_open_memory(ctx, static_cast<const unsigned char*>(data), size);
    }
    doc = pdf_open_document_with_stream(ctx, stm);
    if (pdf_needs_password(ctx, doc) &&
        (password == nullptr || !pdf_authenticate_password(ctx, doc, password)))
      code = FPDF_ERR_PASSWORD;
    else pages = pdf_count_pages(ctx, doc);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) {
    caught = fz_caught(ctx);
    fz_strlcpy(message, fz_caught_message(ctx), sizeof message);
    code = open_error(source, caught, message);
  }
  Document* d = code == FPDF_ERR_SUCCESS ? new (std::nothrow) Document() : nullptr;
  if (d == nullptr) {
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
    delete gauge;
    delete source;
    *error = code != FPDF_ERR_SUCCESS ? code : FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  d->gauge = gauge;
  d->ctx = ctx;
  d->doc = doc;
  d->source = source;
  d->page_count = std::max(pages, 0);
  *error = FPDF_ERR_SUCCESS;
  return d;
}

void release_document(Document* d) noexcept {
  if (d == nullptr || !d->closed || d->pages_open > 0) return;
  pdf_drop_document(d->ctx, d->doc);
  fz_drop_context(d->ctx);
  delete d->gauge;
  delete d->source;
  delete d;
}

int form_type(Document* d) noexcept {
  fz_context* ctx = d->ctx;
  int type = FPDF_FORMTYPE_NONE;
  fz_var(type);
  fz_try(ctx) {
    pdf_obj* form = pdf_dict_getp(ctx, pdf_trailer(ctx, d->doc), "Root/AcroForm");
    if (pdf_is_dict(ctx, form)) {
      type = FPDF_FORMTYPE_ACRO_FORM;
      if (pdf_dict_get(ctx, form, PDF_NAME(XFA)) != nullptr) {
        pdf_obj* needs = pdf_dict_getp(ctx, pdf_trailer(ctx, d->doc), "Root/NeedsRendering");
        type = pdf_to_bool(ctx, needs) ? FPDF_FORMTYPE_XFA_FULL : FPDF_FORMTYPE_XFA_FOREGROUND;
      }
    }
  }
  fz_catch(ctx) { type = FPDF_FORMTYPE_NONE; }
  return type;
}

std::u16string meta_text(Document* d, const char* tag) noexcept {
  fz_context* ctx = d->ctx;
  std::string utf8;
  fz_try(ctx) {
    pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, d->doc), PDF_NAME(Info));
    pdf_obj* entry = pdf_is_dict(ctx, info) ? pdf_dict_gets(ctx, info, tag) : nullptr;
    if (pdf_is_string(ctx, entry)) {
      // Decoded from PDFDocEncoding or UTF-16BE, as the entry says of itself.
      const char* text = pdf_to_text_string(ctx, entry);
      if (text != nullptr) utf8.assign(text, strnlen(text, kMaxMetaUnits * 4));
    }
  }
  fz_catch(ctx) { utf8.clear(); }
  std::u16string out;
  const char* p = utf8.c_str();
  while (*p != '\0' && out.size() + 2 <= kMaxMetaUnits) {
    int rune = 0;
    p += fz_chartorune(&rune, p);
    if (rune >= 0x10000) {
      rune -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (rune >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (rune & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(rune));
    }
  }
  return out;
}

// ---- pages ----

fz_matrix display_matrix(const Page& page, int extra_rotation) {
  const fz_rect b = page.box;
  const float w = b.x1 - b.x0;
  const float h = b.y1 - b.y0;
  // Upright: origin at the box's top left, y down.
  fz_matrix m = fz_make_matrix(1, 0, 0, -1, -b.x0, b.y1);
  switch (((page.rotation + extra_rotation) % 4 + 4) % 4) {
    case 1: m = fz_concat(m, fz_make_matrix(0, 1, -1, 0, h, 0)); break;   // (u, v) to (h − v, u)
    case 2: m = fz_concat(m, fz_make_matrix(-1, 0, 0, -1, w, h)); break;  // (w − u, h − v)
    case 3: m = fz_concat(m, fz_make_matrix(0, -1, 1, 0, 0, w)); break;   // (v, w − u)
    default: break;
  }
  return m;
}

namespace {

fz_rect box_entry(fz_context* ctx, pdf_obj* page_obj, pdf_obj* key) {
  pdf_obj* value = pdf_dict_get_inheritable(ctx, page_obj, key);
  if (!pdf_is_array(ctx, value) || pdf_array_len(ctx, value) < 4) return fz_empty_rect;
  fz_rect r = pdf_to_rect(ctx, value);
  if (!std::isfinite(r.x0) || !std::isfinite(r.y0) || !std::isfinite(r.x1) || !std::isfinite(r.y1))
    return fz_empty_rect;
  return fz_make_rect(std::min(r.x0, r.x1), std::min(r.y0, r.y1), std::max(r.x0, r.x1), std::max(r.y0, r.y1));
}

// The media box (US Letter when it is missing or empty), cut to the crop box when there is one.
void read_geometry(fz_context* ctx, Page* p) {
  pdf_obj* obj = p->page->obj;
  fz_rect media = box_entry(ctx, obj, PDF_NAME(MediaBox));
  if (fz_is_empty_rect(media)) media = fz_make_rect(0, 0, 612, 792);
  fz_rect crop = box_entry(ctx, obj, PDF_NAME(CropBox));
  fz_rect box = media;
  if (!fz_is_empty_rect(crop)) {
    box = fz_intersect_rect(crop, media);
    if (fz_is_empty_rect(box)) box = media;
  }
  p->box = box;
  int rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, obj, PDF_NAME(Rotate)));
  rotate %= 360;
  if (rotate < 0) rotate += 360;
  p->rotation = (rotate / 90) % 4;
  const float w = box.x1 - box.x0;
  const float h = box.y1 - box.y0;
  p->width = p->rotation % 2 == 1 ? h : w;
  p->height = p->rotation % 2 == 1 ? w : h;
}

// Runs the page's content into the list device through the guard, recording its objects.
bool interpret(fz_context* ctx, Page* p, Run* run) {
  fz_device* list_dev = nullptr;
  fz_device* guard = nullptr;
  pdf_processor* proc = nullptr;
  fz_default_colorspaces* default_cs = nullptr;
  bool ok = true;
  fz_var(list_dev);
  fz_var(guard);
  fz_var(proc);
  fz_var(default_cs);
  fz_var(ok);
  fz_try(ctx) {
    p->list = fz_new_display_list(ctx, fz_infinite_rect);
    list_dev = fz_new_list_device(ctx, p->list);
    guard = new_guard_device(ctx, run, list_dev);
    pdf_obj* resources = pdf_page_resources(ctx, p->page);
    pdf_obj* contents = pdf_page_contents(ctx, p->page);
    charge_content(ctx, run, contents);
    default_cs = pdf_load_default_colorspaces(ctx, p->document->doc, p->page);
    if (default_cs != nullptr) fz_set_default_colorspaces(ctx, guard, default_cs);
    proc = new_guarded_processor(ctx, run, guard, fz_identity, default_cs);
    pdf_process_contents(ctx, proc, p->document->doc, resources, contents, &run->cookie);
    pdf_close_processor(ctx, proc);
    fz_close_device(ctx, guard);
    fz_close_device(ctx, list_dev);
  }
  fz_always(ctx) {
    pdf_drop_processor(ctx, proc);
    fz_drop_device(ctx, guard);
    fz_drop_device(ctx, list_dev);
    fz_drop_default_colorspaces(ctx, default_cs);
  }
  fz_catch(ctx) {
    // Damaged content the interpreter gave up on keeps what was read before it; a page that
    // passed a bound does not.
    if (run->outcome() != Stop::none || fz_caught(ctx) == FZ_ERROR_MEMORY) ok = false;
  }
  if (run->outcome() != Stop::none) ok = false;
  return ok;
}

bool load_into(fz_context* ctx, Document* d, Page* p, int index) {
  bool ok = true;
  fz_var(ok);
  fz_try(ctx) {
    p->page = pdf_load_page(ctx, d->doc, index);
    read_geometry(ctx, p);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

void free_page(Page* p) noexcept {
  fz_context* ctx = p->document->ctx;
  for (auto& object : p->objects) fz_drop_image(ctx, object->image);
  fz_drop_display_list(ctx, p->list);
  fz_drop_page(ctx, reinterpret_cast<fz_page*>(p->page));
  delete p;
}

}  // namespace

Page* load_page(Document* d, int index) noexcept {
  if (index < 0 || index >= d->page_count) return nullptr;
  Page* p = nullptr;
  Recorder* recorder = nullptr;
  Run* run = nullptr;
  try {
    p = new Page();
    recorder = new Recorder();
    run = new Run(d->ctx, d->gauge);
  } catch (...) {
    delete p;
    delete recorder;
    return nullptr;
  }
  p->document = d;
  recorder->page = p;
  run->recorder = recorder;
  fz_context* ctx = d->ctx;
  bool ok = load_into(ctx, d, p, index);
  if (ok) ok = interpret(ctx, p, run);
  delete run;
  delete recorder;
  d->pages_open++;
  if (!ok) {
    close_page(p);
    return nullptr;
  }
  return p;
}

void close_page(Page* p) noexcept {
  if (p == nullptr) return;
  Document* d = p->document;
  free_page(p);
  d->pages_open--;
  release_document(d);
}

}  // namespace quilo::pdfium
