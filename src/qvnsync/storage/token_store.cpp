#include "qvnsync/storage/token_store.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "qvnsync/core/errors.h"
#include "qvnsync/platform/credential_store.h"
#include "qvnsync/platform/fs.h"
#include "qvnsync/platform/token_protect.h"
#include "qvnsync/product.h"

namespace fs = std::filesystem;

namespace qvn {

namespace {

constexpr const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string strip(const std::string& s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

TokenStore::TokenStore(OpenStore open_store, std::shared_ptr<platform::TokenProtector> protector,
                       TokenFile token_file)
    : open_store_(std::move(open_store)),
      protector_(std::move(protector)),
      token_file_(std::move(token_file)) {}

std::optional<std::string> TokenStore::get(const std::optional<std::string>& account) const {
  if (account) {
    try {
      auto store = open_store_();
      auto v = store->read(APP_NAME, *account);
      if (v && !v->empty()) return v;
    } catch (const std::exception&) {
      // The store is unavailable or refused: nothing stored there.
    }
  }
  fs::path file = token_file_();
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::nullopt;
  return read_file(file);
}

// Raises when the file exists but cannot be read. A protected file that
// this user cannot open counts as no token.
std::optional<std::string> TokenStore::read_file(const fs::path& file) const {
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw_os_error(EISDIR, "cannot read " + file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_os_error(errno ? errno : EIO, "cannot read " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_os_error(errno ? errno : EIO, "cannot read " + file.string());
  text = strip(text);
  if (!text.starts_with(TOKEN_FILE_PREFIX)) return text;  // a plain-text token
  auto sealed = base64_decode(std::string_view(text).substr(std::string_view(TOKEN_FILE_PREFIX).size()));
  if (!sealed) return std::nullopt;
  auto plain = protector_->unprotect(*sealed);
  if (!plain) return std::nullopt;
  return strip(*plain);
}

void TokenStore::write_file(const fs::path& file, const std::string& token) {
  std::string content = TOKEN_FILE_PREFIX + base64_encode(protector_->protect(token));
  // Owner-only from its first byte; a leftover temporary file or a link
  // there is never written through.
  platform::write_file_atomic(file, file.parent_path() / "token.tmp", content,
                              {.mode = 0600, .exclusive = true});
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);  // best effort
}

void TokenStore::set(const std::optional<std::string>& account,
                     const std::optional<std::string>& token) {
  if (token && !token->empty()) {
    if (account) {
      try {
        auto store = open_store_();
        store->write(APP_NAME, *account, *token);
        fs::remove(token_file_());  // a missing file is fine
        return;
      } catch (const std::exception&) {
        // Fall back to the file below. When only the removal failed, the
        // token is then kept in both places.
      }
    }
    write_file(token_file_(), *token);
    return;
  }
  if (account) {
    try {
      auto store = open_store_();
      store->remove(APP_NAME, *account);
    } catch (const std::exception&) {
      // Nothing to remove, or the store is unavailable: either way there
      // is nothing more we can do there.
    }
  }
  fs::remove(token_file_());  // raises when it exists but cannot go
}

}  // namespace qvn
