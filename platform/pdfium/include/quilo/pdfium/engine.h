/* The C interface of the PDF engine that Quilo loads at run time (libpdfium.so): our own
 * declarations of the functions the program calls, with the layout of every structure that
 * crosses the interface. Quilo's own engine (platform/pdfium) exports exactly these
 * functions; an engine built elsewhere with the same interface can stand in for it.
 *
 * Coordinates: "page space" is the PDF's default user space in points, y upward, before the
 * page's /Rotate; a page object's matrix and bounds are in the space of the form that holds
 * it (the page space for objects outside any form). Every function accepts null handles and
 * then fails as its return value says. */
#ifndef QUILO_PDFIUM_ENGINE_H
#define QUILO_PDFIUM_ENGINE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILO_PDFIUM_BUILDING)
#define QUILO_PDFIUM_EXPORT __attribute__((visibility("default")))
#else
#define QUILO_PDFIUM_EXPORT
#endif

typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;
typedef struct fpdf_pageobject_t__* FPDF_PAGEOBJECT;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;
typedef struct fpdf_form_handle_t__* FPDF_FORMHANDLE;

typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;

/* (x, y) maps to (a·x + c·y + e, b·x + d·y + f). */
typedef struct FS_MATRIX_ {
  float a, b, c, d, e, f;
} FS_MATRIX;

typedef struct FS_RECTF_ {
  float left, top, right, bottom;
} FS_RECTF;

typedef struct FS_QUADPOINTSF_ {
  float x1, y1, x2, y2, x3, y3, x4, y4;
} FS_QUADPOINTSF;

/* A document read on demand: get_block fills `size` bytes at `position` and returns
 * non-zero, or returns 0 when it cannot. */
typedef struct FPDF_FILEACCESS_ {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
} FPDF_FILEACCESS;

/* The form-fill environment's description. Quilo draws form fields and never edits them, so
 * it sets `version` to 1 and leaves every callback slot null. */
typedef struct FPDF_FORMFILLINFO_ {
  int version;
  void* callbacks[64];
} FPDF_FORMFILLINFO;

typedef struct FPDF_IMAGEOBJ_METADATA_ {
  unsigned int width;  /* pixels */
  unsigned int height; /* pixels */
  float horizontal_dpi;
  float vertical_dpi;
  unsigned int bits_per_pixel;
  int colorspace; /* FPDF_COLORSPACE_* */
  int marked_content_id;
} FPDF_IMAGEOBJ_METADATA;

/* FPDF_GetLastError */
#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
#define FPDF_ERR_FILE 2
#define FPDF_ERR_FORMAT 3
#define FPDF_ERR_PASSWORD 4
#define FPDF_ERR_SECURITY 5
#define FPDF_ERR_PAGE 6

/* FPDF_GetFormType */
#define FPDF_FORMTYPE_NONE 0
#define FPDF_FORMTYPE_ACRO_FORM 1
#define FPDF_FORMTYPE_XFA_FULL 2
#define FPDF_FORMTYPE_XFA_FOREGROUND 3

/* Bitmap formats, with 1, 3, 4 and 4 bytes per pixel; only BGRA keeps alpha. */
#define FPDFBitmap_Unknown 0
#define FPDFBitmap_Gray 1
#define FPDFBitmap_BGR 2
#define FPDFBitmap_BGRx 3
#define FPDFBitmap_BGRA 4

/* Rendering flags */
#define FPDF_ANNOT 0x01
#define FPDF_REVERSE_BYTE_ORDER 0x10

/* FPDFPageObj_GetType */
#define FPDF_PAGEOBJ_UNKNOWN 0
#define FPDF_PAGEOBJ_TEXT 1
#define FPDF_PAGEOBJ_PATH 2
#define FPDF_PAGEOBJ_IMAGE 3
#define FPDF_PAGEOBJ_SHADING 4
#define FPDF_PAGEOBJ_FORM 5

#define FPDF_COLORSPACE_UNKNOWN 0
#define FPDF_COLORSPACE_DEVICEGRAY 1
#define FPDF_COLORSPACE_DEVICERGB 2
#define FPDF_COLORSPACE_DEVICECMYK 3
#define FPDF_COLORSPACE_CALGRAY 4
#define FPDF_COLORSPACE_CALRGB 5
#define FPDF_COLORSPACE_LAB 6
#define FPDF_COLORSPACE_ICCBASED 7
#define FPDF_COLORSPACE_SEPARATION 8
#define FPDF_COLORSPACE_DEVICEN 9
#define FPDF_COLORSPACE_INDEXED 10
#define FPDF_COLORSPACE_PATTERN 11

/* The functions. Lists of them elsewhere (the binding table, the export check) follow
 * QUILO_PDFIUM_FUNCTIONS below, so one name added here is added everywhere. */

QUILO_PDFIUM_EXPORT void FPDF_InitLibrary(void);
/* Error code of the last failed document load on this thread. */
QUILO_PDFIUM_EXPORT unsigned long FPDF_GetLastError(void);

/* The access record and everything it points to must outlive the document. A null password
 * opens documents that need none. */
QUILO_PDFIUM_EXPORT FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* access, FPDF_BYTESTRING password);
/* The bytes are read in place and must outlive the document. */
QUILO_PDFIUM_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size,
                                                         FPDF_BYTESTRING password);
QUILO_PDFIUM_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document);
QUILO_PDFIUM_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document);
QUILO_PDFIUM_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT document);
/* The document information entry `tag` ("Title", "Subject", "Keywords"...) in UTF-16LE with a
 * two-byte terminator. Returns the bytes the whole text needs (2 for an absent or empty entry)
 * and writes the buffer only when it holds them all. */
QUILO_PDFIUM_EXPORT unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag, void* buffer,
                                                   unsigned long buflen);

QUILO_PDFIUM_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                                    FPDF_FORMFILLINFO* info);
QUILO_PDFIUM_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form);

/* Null when the page cannot be read, also when its content passes the engine's bounds on
 * time, memory or work. */
QUILO_PDFIUM_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index);
QUILO_PDFIUM_EXPORT void FPDF_ClosePage(FPDF_PAGE page);
/* The page box (the crop box within the media box) in points, as displayed: width and height
 * swap on quarter-turned pages. /UserUnit is not applied, here or anywhere else. */
QUILO_PDFIUM_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page);
QUILO_PDFIUM_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page);

/* Draws the page onto what the bitmap holds: the displayed page (rotated, y down, one unit a
 * point) through `matrix`, clipped to `clipping` in pixels. */
QUILO_PDFIUM_EXPORT void FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page,
                                                         const FS_MATRIX* matrix, const FS_RECTF* clipping,
                                                         int flags);
/* Draws the page's form fields into the rectangle (start, size) of the bitmap. */
QUILO_PDFIUM_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                                      int start_y, int size_x, int size_y, int rotate, int flags);

/* A bitmap of the given format; its own memory when `first_scan` is null (then `stride` is
 * ignored). Null for a size of 0 or too large. */
QUILO_PDFIUM_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan,
                                                    int stride);
/* Fills a rectangle with `color` (0xAARRGGBB). */
QUILO_PDFIUM_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width,
                                                  int height, FPDF_DWORD color);
QUILO_PDFIUM_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
QUILO_PDFIUM_EXPORT int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
QUILO_PDFIUM_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
QUILO_PDFIUM_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
QUILO_PDFIUM_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
QUILO_PDFIUM_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

/* The page's characters in content order, with the spaces and line ends ("\r\n") that the
 * engine adds between words and lines; those report 1 from FPDFText_IsGenerated. */
QUILO_PDFIUM_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
QUILO_PDFIUM_EXPORT void FPDFText_ClosePage(FPDF_TEXTPAGE text);
/* -1 on error. */
QUILO_PDFIUM_EXPORT int FPDFText_CountChars(FPDF_TEXTPAGE text);
/* The character's code point; 0 on error. */
QUILO_PDFIUM_EXPORT unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text, int index);
/* 1 generated, 0 the page's own, -1 on error. */
QUILO_PDFIUM_EXPORT int FPDFText_IsGenerated(FPDF_TEXTPAGE text, int index);
/* The box from the glyph's origin to its advance and from the font's descent to its ascent,
 * in page space. */
QUILO_PDFIUM_EXPORT FPDF_BOOL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE text, int index, FS_RECTF* rect);
/* The angle of the character's baseline in page space, radians in [0, 2π); -1 on error. */
QUILO_PDFIUM_EXPORT float FPDFText_GetCharAngle(FPDF_TEXTPAGE text, int index);
/* Font size × the character's matrix gives its size on the page; 0 on error. */
QUILO_PDFIUM_EXPORT double FPDFText_GetFontSize(FPDF_TEXTPAGE text, int index);
QUILO_PDFIUM_EXPORT FPDF_BOOL FPDFText_GetMatrix(FPDF_TEXTPAGE text, int index, FS_MATRIX* matrix);
/* 700 for a bold face, 400 otherwise; -1 on error. */
QUILO_PDFIUM_EXPORT int FPDFText_GetFontWeight(FPDF_TEXTPAGE text, int index);
/* The font's name with its terminating zero: the length is returned, and the name written
 * only when `length` is at least that. `flags` (may be null) gets the font's descriptor flags. */
QUILO_PDFIUM_EXPORT unsigned long FPDFText_GetFontInfo(FPDF_TEXTPAGE text, int index, void* buffer,
                                                       unsigned long length, int* flags);
/* The text of the characters whose box centre lies in the rectangle (page space), as UTF-16
 * code units. With no buffer, the number of units; otherwise the number written (with a
 * terminating zero after them when there is room). */
QUILO_PDFIUM_EXPORT int FPDFText_GetBoundedText(FPDF_TEXTPAGE text, double left, double top, double right,
                                                double bottom, unsigned short* buffer, int length);

/* The page's objects in content order; a form XObject is one object that holds its own.
 * -1 on error. */
QUILO_PDFIUM_EXPORT int FPDFPage_CountObjects(FPDF_PAGE page);
QUILO_PDFIUM_EXPORT FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index);
QUILO_PDFIUM_EXPORT int FPDFPageObj_GetType(FPDF_PAGEOBJECT object);
/* The object's matrix: for an image the map of the unit square, for a form the map of its
 * content into the space that holds it. */
QUILO_PDFIUM_EXPORT FPDF_BOOL FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT object, FS_MATRIX* matrix);
/* The four corners of the object's box, in the space that holds it. */
QUILO_PDFIUM_EXPORT FPDF_BOOL FPDFPageObj_GetRotatedBounds(FPDF_PAGEOBJECT object, FS_QUADPOINTSF* quad);
QUILO_PDFIUM_EXPORT int FPDFFormObj_CountObjects(FPDF_PAGEOBJECT form);
QUILO_PDFIUM_EXPORT FPDF_PAGEOBJECT FPDFFormObj_GetObject(FPDF_PAGEOBJECT form, unsigned long index);
QUILO_PDFIUM_EXPORT FPDF_BOOL FPDFImageObj_GetImageMetadata(FPDF_PAGEOBJECT image, FPDF_PAGE page,
                                                            FPDF_IMAGEOBJ_METADATA* metadata);
/* The image as drawn on the page (its masks applied, oriented as on the page), in BGRA at its
 * own resolution, at most 2048 pixels on its longer side. */
QUILO_PDFIUM_EXPORT FPDF_BITMAP FPDFImageObj_GetRenderedBitmap(FPDF_DOCUMENT document, FPDF_PAGE page,
                                                               FPDF_PAGEOBJECT image);
/* The image's own pixels, decoded, without its masks. */
QUILO_PDFIUM_EXPORT FPDF_BITMAP FPDFImageObj_GetBitmap(FPDF_PAGEOBJECT image);

/* Every function above, for tables built from the list: X(name). */
#define QUILO_PDFIUM_FUNCTIONS(X)    \
  X(FPDF_InitLibrary)                \
  X(FPDF_GetLastError)               \
  X(FPDF_LoadCustomDocument)         \
  X(FPDF_LoadMemDocument64)          \
  X(FPDF_CloseDocument)              \
  X(FPDF_GetPageCount)               \
  X(FPDF_GetFormType)                \
  X(FPDF_GetMetaText)                \
  X(FPDFDOC_InitFormFillEnvironment) \
  X(FPDFDOC_ExitFormFillEnvironment) \
  X(FPDF_LoadPage)                   \
  X(FPDF_ClosePage)                  \
  X(FPDF_GetPageWidthF)              \
  X(FPDF_GetPageHeightF)             \
  X(FPDF_RenderPageBitmapWithMatrix) \
  X(FPDF_FFLDraw)                    \
  X(FPDFBitmap_CreateEx)             \
  X(FPDFBitmap_FillRect)             \
  X(FPDFBitmap_GetBuffer)            \
  X(FPDFBitmap_GetFormat)            \
  X(FPDFBitmap_GetWidth)             \
  X(FPDFBitmap_GetHeight)            \
  X(FPDFBitmap_GetStride)            \
  X(FPDFBitmap_Destroy)              \
  X(FPDFText_LoadPage)               \
  X(FPDFText_ClosePage)              \
  X(FPDFText_CountChars)             \
  X(FPDFText_GetUnicode)             \
  X(FPDFText_IsGenerated)            \
  X(FPDFText_GetLooseCharBox)        \
  X(FPDFText_GetCharAngle)           \
  X(FPDFText_GetFontSize)            \
  X(FPDFText_GetMatrix)              \
  X(FPDFText_GetFontWeight)          \
  X(FPDFText_GetFontInfo)            \
  X(FPDFText_GetBoundedText)         \
  X(FPDFPage_CountObjects)           \
  X(FPDFPage_GetObject)              \
  X(FPDFPageObj_GetType)             \
  X(FPDFPageObj_GetMatrix)           \
  X(FPDFPageObj_GetRotatedBounds)    \
  X(FPDFFormObj_CountObjects)        \
  X(FPDFFormObj_GetObject)           \
  X(FPDFImageObj_GetImageMetadata)   \
  X(FPDFImageObj_GetRenderedBitmap)  \
  X(FPDFImageObj_GetBitmap)

#ifdef __cplusplus
}
#endif

#endif
