// Hexadecimal digests: of bytes in memory, of a stream fed in pieces and of an
// open file read to its end. Depends on OpenSSL and the C library only, so
// that the build-time worker packer compiles it too without linking the
// shared library it feeds.
//
// Every hexadecimal digest of the programs is written by hex(), in lower
// case, so two digests of the same bytes compare equal as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tunewick {

// Lower-case hexadecimal of `length` bytes.
std::string hex(const unsigned char* bytes, std::size_t length);

// Whether `text` is exactly `length` hexadecimal digits, in either case.
bool is_hex(std::string_view text, std::size_t length);

// Lower-case hexadecimal SHA-256 of `bytes`; empty when OpenSSL fails.
std::string sha256_hex(std::string_view bytes);

// A digest fed in pieces: the bytes of every update, in order, digested as
// one message. Used by one thread at a time.
class Digest {
 public:
  enum class Kind { sha256, sha1 };

  explicit Digest(Kind kind = Kind::sha256);
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest();

  // Whether OpenSSL started the digest; one that did not finishes empty.
  bool started() const { return started_; }

  void update(std::string_view bytes);

  // Adds an open file's bytes from its offset to its end, read in blocks of
  // 1 MiB (each filled unless the file ends). After each block `after_block`
  // hears the bytes read so far, and answering false stops the reading.
  // 0 at the file's end, -1 when `after_block` stopped it, else the errno of
  // the read that failed.
  int update_file(int fd, const std::function<bool(std::uint64_t)>& after_block = {});

  // Lower-case hexadecimal of everything added; empty when OpenSSL fails.
  // Ends the digest: nothing is added after it.
  std::string finish_hex();

 private:
  struct Context;
  struct Free {
    void operator()(Context* context) const;
  };
  std::unique_ptr<Context, Free> context_;
  bool started_ = false;
};

}  // namespace tunewick
