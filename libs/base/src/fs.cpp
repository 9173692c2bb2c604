#include "quilo/base/fs.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "quilo/base/error.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::base {
using platform::File;

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), new_uuid_v7().substr(24));
  auto out = File::open(tmp, File::Mode::CreateNew);
  if (!out) return std::unexpected(out.error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    (void)out->close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ec);
  };
  if (auto w = out->write_all(bytes); !w) return fail(w.error());
  if (auto s = out->sync(); !s) return fail(s.error());
  if (auto c = out->close(); !c) return fail(c.error());
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(ec);
  // Make the rename itself durable.
  platform::sync_folder(dir);
  return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  auto in = File::open(path, File::Mode::Read);
  if (!in) return std::unexpected(in.error());
  auto info = in->info();
  if (!info) return std::unexpected(info.error());
  if (info->folder) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string data;
  if (info->size > 0) data.reserve(static_cast<std::size_t>(info->size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    auto n = in->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  return data;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    panic("SHA-256 digest could not be initialised");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Sha256 Sha256Stream::finish() {
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::expected<Sha256, std::error_code> sha256_file(const fs::path& path) {
  auto in = File::open(path, File::Mode::Read);
  if (!in) return std::unexpected(in.error());
  Sha256Stream md;
  auto buf = std::make_unique<std::uint8_t[]>(1 << 16);
  for (;;) {
    auto n = in->read(std::span<std::uint8_t>(buf.get(), 1 << 16));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    md.update(std::span<const std::uint8_t>(buf.get(), *n));
  }
  return md.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

fs::path data_dir_for(const platform::UserDirs& dirs, const std::optional<std::string>& override) {
  if (override && !override->empty()) return fs::path(*override);
  return dirs.data_home / "quilo";
}

fs::path default_data_dir() {
  return data_dir_for(platform::user_dirs(), platform::env_var("QUILO_DATA_DIR"));
}

bool is_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}
}  // namespace quilo::base
