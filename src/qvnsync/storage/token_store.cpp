#include "qvnsync/storage/token_store.h"


#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <fstream>
#include <iterator>

#include "qvnsync/core/errors.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/core/random.h"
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

namespace {

// The protected text of token.dat: the server's address with its length
// in front, then the token.
std::string pack(const std::string& server, const std::string& token) {
  const auto n = static_cast<std::uint32_t>(server.size());
  std::string out;
  out.reserve(4 + server.size() + token.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + server + token;
}

// nullopt when `data` is too short for the length it names.
std::optional<std::pair<std::string, std::string>> unpack(const std::string& data) {
  if (data.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(data[i]);
  if (n > data.size() - 4) return std::nullopt;
  return std::pair{data.substr(4, n), data.substr(4 + n)};
}

// "token.<16 hex digits>.tmp": two writers never share a temporary file.
std::string random_tmp_name() { return "token." + random_hex(8) + ".tmp"; }

}  // namespace

std::optional<std::string> TokenStore::get(const std::optional<std::string>& account) {
  std::lock_guard g(m_);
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
  Stored f = read_file(file);
  if (!f.token || !account) return std::nullopt;
  if (f.server) return *f.server == *account ? f.token : std::nullopt;
  // An older file without a server: tie it to this one from now on.
  if (!f.token->empty()) {
    try {
      write_file(file, *account, *f.token);
    } catch (const std::exception&) {
      // Read again as it is next time.
    }
  }
  return f.token;
}

// Raises when the file exists but cannot be read. A protected file that
// this user cannot open counts as no token.
TokenStore::Stored TokenStore::read_file(const fs::path& file) const {
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw_os_error(EISDIR, "cannot read " + utf8_of(file));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_os_error(errno ? errno : EIO, "cannot read " + utf8_of(file));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_os_error(errno ? errno : EIO, "cannot read " + utf8_of(file));
  text = strip(text);
  const bool tied = text.starts_with(TOKEN_FILE_PREFIX);
  if (!tied && !text.starts_with(LEGACY_TOKEN_PREFIX)) return {text, std::nullopt};  // plain text
  // Both prefixes have the same length.
  auto sealed = base64_decode(std::string_view(text).substr(std::string_view(TOKEN_FILE_PREFIX).size()));
  if (!sealed) return {};
  auto plain = protector_->unprotect(*sealed);
  if (!plain) return {};
  if (!tied) return {strip(*plain), std::nullopt};
  auto parts = unpack(*plain);
  if (!parts) return {};
  return {std::move(parts->second), std::move(parts->first)};
}

void TokenStore::write_file(const fs::path& file, const std::string& server,
                            const std::string& token) {
  std::string content = TOKEN_FILE_PREFIX + base64_encode(protector_->protect(pack(server, token)));
  // Owner-only from its first byte; a link at the temporary name is never
  // written through.
  platform::write_file_atomic(file, file.parent_path() / random_tmp_name(), content,
                              {.mode = 0600, .exclusive = true});
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);  // best effort
}

void TokenStore::set(const std::optional<std::string>& account,
                     const std::optional<std::string>& token) {
  std::lock_guard g(m_);
  if (token && !token->empty()) {
    if (!account) throw std::runtime_error("The server setting is not an address; the sign-in can't be kept.");
    try {
      auto store = open_store_();
      store->write(APP_NAME, *account, *token);
      fs::remove(token_file_());  // a missing file is fine
      return;
    } catch (const std::exception&) {
      // Fall back to the file below. When only the removal failed, the
      // token is then kept in both places.
    }
    write_file(token_file_(), *account, *token);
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

bool TokenStore::clear_if(const std::optional<std::string>& account, const std::string& token) {
  std::lock_guard g(m_);
  bool cleared = false;
  if (account) {
    try {
      auto store = open_store_();
      auto v = store->read(APP_NAME, *account);
      if (v && *v == token) {
        store->remove(APP_NAME, *account);
        cleared = true;
      }
    } catch (const std::exception&) {
      // Unavailable: nothing we can clear there.
    }
  }
  fs::path file = token_file_();
  std::error_code ec;
  if (fs::exists(file, ec) || ec) {
    Stored f = read_file(file);
    if (f.token == token && (!f.server || f.server == account)) {
      fs::remove(file);
      cleared = true;
    }
  }
  return cleared;
}

}  // namespace qvn
