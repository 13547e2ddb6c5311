/*
 * Turns bytes into lower-case hexadecimal digests through OpenSSL's EVP interface. The state of a
 * Digest hangs on one flag, started_: it is set once the context is made and initialised, and
 * cleared by a failed update or by finishing. Once it is clear, later updates do nothing and
 * finish_hex gives an empty string. update_file feeds a descriptor's bytes through the same update
 * path.
 */
#include "shared/digest.hpp"

#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

namespace tunewick {

namespace {

constexpr std::size_t kFileBlock = 1 << 20;

}  // namespace

// OpenSSL's context behind a type of our own, so that the header needs no
// OpenSSL header.
struct Digest::Context {
  EVP_MD_CTX* md = nullptr;
};

void Digest::Free::operator()(Context* context) const {
  EVP_MD_CTX_free(context->md);
  delete context;
}

std::string hex(const unsigned char* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The high four bits come first: 0x3A is written as "3a".
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  Digest digest;
  digest.update(bytes);
  return digest.finish_hex();
}

Digest::Digest(Kind kind) : context_(new Context) {
  context_->md = EVP_MD_CTX_new();
  started_ = context_->md &&
             EVP_DigestInit_ex(context_->md, kind == Kind::sha256 ? EVP_sha256() : EVP_sha1(), nullptr) == 1;
}

Digest::~Digest() = default;

void Digest::update(std::string_view bytes) {
  if (started_) started_ = EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) == 1;
}

// Only a failed read is reported as an errno; a failing OpenSSL update shows later, as an empty
// finish_hex.
int Digest::update_file(int fd, const std::function<bool(std::uint64_t)>& after_block) {
  std::vector<char> block(kFileBlock);
  std::uint64_t total = 0;
  for (;;) {
    // A block is filled before it counts, so progress lands on whole blocks.
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::read(fd, block.data() + got, block.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Reached by an empty file, or after a file that is a whole number of blocks long; after_block
    // is not called for it.
    if (got == 0) return 0;
    update(std::string_view(block.data(), got));
    total += got;
    // On a stop this block is already in the digest and the descriptor stands just after it.
    if (after_block && !after_block(total)) return -1;
    if (got < block.size()) return 0;
  }
}

std::string Digest::finish_hex() {
  if (!started_) return "";
  started_ = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) return "";
  return hex(digest, length);
}

}  // namespace tunewick
