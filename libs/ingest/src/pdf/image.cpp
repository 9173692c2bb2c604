// libpng and libjpeg report errors with longjmp: the functions that set their jump points
// keep only plain data in their frames and reach C++ containers through pointers made before
// the jump point, so that nothing with a destructor is skipped.

#include "quilo/ingest/pdf/image.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quilo::ingest {

RgbaImage RgbaImage::blank(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return image;
}

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= side || longer == 0) return {width, height};
  const double factor = static_cast<double>(side) / longer;
  auto scaled = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * factor)));
  };
  return {scaled(width), scaled(height)};
}

namespace {

struct Contribution {
  std::uint32_t first = 0;
  std::vector<float> weights;  // for the inputs first, first + 1, ...
};

// Which inputs cover each output and by how much, the weights of each output adding up to 1.
std::vector<Contribution> contributions(std::uint32_t in, std::uint32_t out) {
  std::vector<Contribution> list(out);
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double start = i * scale;
    const double end = std::min<double>((i + 1) * scale, in);
    const auto first = static_cast<std::uint32_t>(std::floor(start));
    const auto last = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(end)), in);
    Contribution& c = list[i];
    c.first = first;
    const double span = end - start;
    for (std::uint32_t j = first; j < std::max(last, first + 1); ++j) {
      const double covered = std::min<double>(end, j + 1) - std::max<double>(start, j);
      c.weights.push_back(static_cast<float>(std::max(covered, 0.0) / span));
    }
  }
  return list;
}

}  // namespace

namespace {

// Which inputs feed each output under a triangle of half-width 1, widened by the reduction
// factor when shrinking so that every input still counts; the weights of each output add up to 1.
std::vector<Contribution> triangle_contributions(std::uint32_t in, std::uint32_t out) {
  std::vector<Contribution> list(out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle's half-width of 1, in input pixels
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(centre - support));
    const auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    const auto first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, in - 1));
    const auto last = static_cast<std::uint32_t>(std::clamp<std::int64_t>(right, first + 1, in));
    Contribution& c = list[i];
    c.first = first;
    double total = 0;
    std::vector<double> raw;
    raw.reserve(last - first);
    for (std::uint32_t j = first; j < last; ++j) {
      const double distance = std::abs((j + 0.5 - centre) / scale);
      const double w = std::max(0.0, 1.0 - distance);
      raw.push_back(w);
      total += w;
    }
    if (total <= 0) {
      // An output between inputs too far apart to reach: the nearest input alone.
      raw.assign(raw.size(), 0.0);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), first, last - 1);
      raw[static_cast<std::size_t>(nearest - first)] = 1.0;
      total = 1.0;
    }
    for (double w : raw) c.weights.push_back(static_cast<float>(w / total));
  }
  return list;
}

// Applies the weights across, then down.
RgbaImage resample(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                   const std::vector<Contribution>& across, const std::vector<Contribution>& down) {
  RgbaImage out = RgbaImage::blank(width, height);
  std::vector<float> row(static_cast<std::size_t>(width) * 4);
  std::vector<float> sum(static_cast<std::size_t>(width) * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const Contribution& v = down[y];
    for (std::size_t k = 0; k < v.weights.size(); ++k) {
      const std::uint32_t sy = std::min(v.first + static_cast<std::uint32_t>(k), image.height - 1);
      const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(sy) * image.width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        const Contribution& h = across[x];
        float acc[4] = {0, 0, 0, 0};
        for (std::size_t m = 0; m < h.weights.size(); ++m) {
          const std::uint32_t sx = std::min(h.first + static_cast<std::uint32_t>(m), image.width - 1);
          const std::uint8_t* p = src + static_cast<std::size_t>(sx) * 4;
          for (int c = 0; c < 4; ++c) acc[c] += h.weights[m] * p[c];
        }
        for (int c = 0; c < 4; ++c) row[x * 4 + c] = acc[c];
      }
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += v.weights[k] * row[i];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::size_t i = 0; i < sum.size(); ++i)
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
  }
  return out;
}

}  // namespace

RgbaImage resize_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0)
    return RgbaImage::blank(width, height);
  return resample(image, width, height, contributions(image.width, width),
                  contributions(image.height, height));
}

RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0)
    return RgbaImage::blank(width, height);
  return resample(image, width, height, triangle_contributions(image.width, width),
                  triangle_contributions(image.height, height));
}

// ---- PNG ----

namespace {

struct PngSink {
  std::vector<std::uint8_t>* bytes;
  bool failed;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (...) { ok = false; }
  if (!ok) {
    sink->failed = true;
    png_error(png, "out of memory");
  }
}

void png_flush(png_structp) {}

void png_failed(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  if (text != nullptr) std::snprintf(text, 256, "%s", message != nullptr ? message : "PNG error");
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Plain data only in this frame: libpng jumps back into it on an error.
bool write_png(const RgbaImage* image, std::uint8_t* row, PngSink* sink, char* message) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, png_failed, png_warned);
  if (png == nullptr) {
    std::snprintf(message, 256, "the encoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_write, png_flush);
  png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image->height; ++y) {
    const std::uint8_t* src = image->pixels.data() + static_cast<std::size_t>(y) * image->width * 4;
    for (std::uint32_t x = 0; x < image->width; ++x) {
      row[x * 3] = src[x * 4];
      row[x * 3 + 1] = src[x * 4 + 1];
      row[x * 3 + 2] = src[x * 4 + 2];
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(std::string("the image is empty or its pixels do not match its size"));
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
  PngSink sink{&bytes, false};
  char message[256] = "";
  if (!write_png(&image, row.data(), &sink, message)) return std::unexpected(std::string(message));
  return bytes;
}

// ---- JPEG ----

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_failed(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// Plain data only in this frame: libjpeg jumps back into it on an error. The compressed bytes
// come back in a buffer of libjpeg's that the caller frees.
bool write_jpeg(const RgbaImage* image, int quality, bool full_chroma, std::uint8_t* row, unsigned char** out,
                unsigned long* size, char* message) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_failed;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = 0;
  if (setjmp(err.jump)) {
    std::snprintf(message, 256, "%s", err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = image->width;
  cinfo.image_height = image->height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (full_chroma) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src =
        image->pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * image->width * 4;
    for (std::uint32_t x = 0; x < image->width; ++x) {
      row[x * 3] = src[x * 4];
      row[x * 3 + 1] = src[x * 4 + 1];
      row[x * 3 + 2] = src[x * 4 + 2];
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rgb(const RgbaImage& image, int quality,
                                                                      JpegChroma chroma) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(std::string("the image is empty or its pixels do not match its size"));
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return std::unexpected(std::string("the image is larger than a JPEG can hold"));
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[256] = "";
  const bool ok =
      write_jpeg(&image, quality, chroma == JpegChroma::full, row.data(), &buffer, &size, message);
  std::vector<std::uint8_t> bytes;
  if (ok && buffer != nullptr) bytes.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return std::unexpected(std::string(message));
  return bytes;
}

// ---- decoding ----

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view sig, std::size_t at = 0) {
  if (bytes.size() < at + sig.size()) return false;
  return std::memcmp(bytes.data() + at, sig.data(), sig.size()) == 0;
}

[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                                               const DecodeOptions& options) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(std::string(image.message));
  if (static_cast<std::uint64_t>(image.width) * image.height > options.max_pixels) {
    png_image_free(&image);
    return std::unexpected("the image is too large (" + std::to_string(image.width) + " × " +
                           std::to_string(image.height) + " pixels)");
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out = RgbaImage::blank(image.width, image.height);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

struct JpegTarget {
  RgbaImage* image;
  std::vector<std::uint8_t>* row;
  std::uint64_t max_pixels;
  std::uint32_t wanted_side;
  bool too_large;
};

// Plain data only in this frame: libjpeg jumps back into it on an error.
bool read_jpeg(const std::uint8_t* data, std::size_t size, JpegTarget* target, char* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_failed;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = 0;
  if (setjmp(err.jump)) {
    std::snprintf(message, 256, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  const std::uint32_t longer = std::max(cinfo.image_width, cinfo.image_height);
  unsigned int denom = 1;
  if (target->wanted_side > 0)
    while (denom < 8 && longer / (denom * 2) >= target->wanted_side) denom *= 2;
  if (static_cast<std::uint64_t>(cinfo.image_width / denom) * (cinfo.image_height / denom) >
      target->max_pixels) {
    target->too_large = true;
    std::snprintf(message, 256, "the image is too large (%u × %u pixels)", cinfo.image_width,
                  cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::uint32_t w = cinfo.output_width;
  const std::uint32_t h = cinfo.output_height;
  const int n = cinfo.output_components;
  target->image->width = w;
  target->image->height = h;
  target->image->pixels.assign(static_cast<std::size_t>(w) * h * 4, 255);
  target->row->assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(n), 0);
  while (cinfo.output_scanline < h) {
    const std::uint32_t y = cinfo.output_scanline;
    JSAMPROW rows[1] = {target->row->data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    std::uint8_t* dst = target->image->pixels.data() + static_cast<std::size_t>(y) * w * 4;
    const std::uint8_t* src = target->row->data();
    for (std::uint32_t x = 0; x < w; ++x, src += n, dst += 4) {
      if (cmyk) {
        // Adobe's CMYK JPEGs store the inks inverted.
        const unsigned k = src[3];
        dst[0] = static_cast<std::uint8_t>(src[0] * k / 255);
        dst[1] = static_cast<std::uint8_t>(src[1] * k / 255);
        dst[2] = static_cast<std::uint8_t>(src[2] * k / 255);
      } else {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

[[nodiscard]] std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes,
                                                                const DecodeOptions& options) {
  RgbaImage image;
  std::vector<std::uint8_t> row;
  JpegTarget target{&image, &row, options.max_pixels, options.wanted_side, false};
  char message[256] = "";
  if (!read_jpeg(bytes.data(), bytes.size(), &target, message)) return std::unexpected(std::string(message));
  return image;
}

[[nodiscard]] std::expected<RgbaImage, std::string> decode_webp(std::span<const std::uint8_t> bytes,
                                                                const DecodeOptions& options) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0)
    return std::unexpected(std::string("the WebP data is damaged"));
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > options.max_pixels)
    return std::unexpected("the image is too large (" + std::to_string(w) + " × " + std::to_string(h) +
                           " pixels)");
  RgbaImage image = RgbaImage::blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), w * 4) ==
      nullptr)
    return std::unexpected(std::string("the WebP data is damaged"));
  return image;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                   DecodeOptions options) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, options);
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes, options);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes, options);
  return std::unexpected(std::string("the format is not one of PNG, JPEG or WebP"));
}

}  // namespace quilo::ingest
