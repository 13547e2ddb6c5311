// Signatures in the minisign format, checked with libsodium's Ed25519.
//
// A public-key file is an untrusted comment line and one Base64 line of the
// algorithm "Ed", an 8-byte key id and the 32-byte key. A signature file is
// an untrusted comment line, one Base64 line of the algorithm, the signing
// key's id and the 64-byte signature, a "trusted comment: " line and one
// Base64 line of the 64-byte signature of (signature || trusted comment).
// The algorithm "ED" signs the BLAKE2b-512 digest of the data (the form
// minisign writes by default), "Ed" the data itself (the legacy form,
// accepted only when the caller says so).
//
// `verify` checks, in this order: the algorithm, that the key ids agree,
// the signature over the data and the signature over the trusted comment;
// the first that fails is the error. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/error.hpp"

namespace tunewick_desktop::minisign {

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};

  // From the text of a public-key file; "The signing key cannot be read"
  // for anything else.
  static tunewick::Result<PublicKey> parse(std::string_view file_text);
  // From the Base64 of a public-key file's text (the form a program keeps).
  static tunewick::Result<PublicKey> parse_base64(std::string_view base64);
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> comment_signature{};

  // From the text of a signature file; "The signature cannot be read" for
  // anything else, "The signature uses an unknown algorithm" for an
  // algorithm other than "ED" and "Ed".
  static tunewick::Result<Signature> parse(std::string_view file_text);
  // From the Base64 of a signature file's text (the form a feed carries).
  static tunewick::Result<Signature> parse_base64(std::string_view base64);
};

enum class Legacy { refuse, accept };

// "The signature uses the legacy algorithm" (refused), "The data was signed
// with another key", "The signature does not match the data", "The
// signature's trusted comment was altered".
tunewick::Status verify(const PublicKey& key, const Signature& signature, std::string_view data,
                        Legacy legacy = Legacy::refuse);

}  // namespace tunewick_desktop::minisign
