/*
 * Turns the text of minisign key and signature files into fixed-size records and checks data
 * against them. Both parse functions split the text into lines, decode the Base64 ones and copy
 * bytes out at fixed offsets once the decoded length has matched. The parse_base64 variants undo
 * one outer Base64 layer and then take the same path. Verifying needs both records parsed
 * beforehand and makes two Ed25519 checks with the one key.
 */
#include "tunewick-desktop/minisign.hpp"

#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "shared/text.hpp"

namespace tunewick_desktop::minisign {
namespace {

using tunewick::fail;

void ready_sodium() {
  // sodium_init is idempotent and safe from any thread; it fails only where
  // the system gives no random source, which signature checks do not need.
  if (sodium_init() < 0) return;
}

// Decodes the whole text or gives nothing. Base64 never decodes to more bytes than it has
// characters, so a buffer of the text's size is enough until the real length is known.
std::optional<std::vector<unsigned char>> base64(std::string_view text) {
  ready_sodium();
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot take and still reports
  // success. Comparing the end with the text's own is what refuses "RWQ=junk" instead of returning
  // its first two bytes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // A last line without "\n" has no extra character to drop, hence the minimum: "a\nb" loses 2
    // characters, then 1. A final "\n" adds no empty line.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// Reads N bytes from a bare pointer, so the caller must have checked the length first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, const unsigned char* from) {
  std::copy(from, from + N, out.begin());
}

}  // namespace

tunewick::Result<PublicKey> PublicKey::parse(std::string_view file_text) {
  auto refuse = [] { return fail("The signing key cannot be read"); };
  const auto all = lines(file_text);
  if (all.size() < 2 || !all[0].starts_with("untrusted comment: ")) return refuse();
  auto bytes = base64(tunewick::text::trim(all[1]));
  // 42 bytes are 2 of algorithm, 8 of id and 32 of key, which is why the copies start at 2 and 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return refuse();
  PublicKey key;
  copy_into(key.id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

tunewick::Result<PublicKey> PublicKey::parse_base64(std::string_view text) {
  auto file = base64(tunewick::text::trim(text));
  if (!file) return fail("The signing key cannot be read");
  return parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tunewick::Result<Signature> Signature::parse(std::string_view file_text) {
  auto refuse = [] { return fail("The signature cannot be read"); };
  const auto all = lines(file_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (all.size() < 4 || !all[0].starts_with("untrusted comment: ") || !all[2].starts_with(kTrusted)) return refuse();
  auto bytes = base64(tunewick::text::trim(all[1]));
  auto comment_bytes = base64(tunewick::text::trim(all[3]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!bytes || bytes->size() != 74 || !comment_bytes || comment_bytes->size() != 64) return refuse();
  Signature s;
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  if (algorithm == "ED") {
    s.prehashed = true;
  } else if (algorithm == "Ed") {
    s.prehashed = false;
  } else {
    return fail("The signature uses an unknown algorithm");
  }
  copy_into(s.key_id, bytes->data() + 2);
  copy_into(s.signature, bytes->data() + 10);
  // Taken as it stands, without trimming: the second signature covers these exact bytes, so a
  // dropped space would make it fail.
  s.trusted_comment = std::string(all[2].substr(kTrusted.size()));
  copy_into(s.comment_signature, comment_bytes->data());
  return s;
}

tunewick::Result<Signature> Signature::parse_base64(std::string_view text) {
  auto file = base64(tunewick::text::trim(text));
  if (!file) return fail("The signature cannot be read");
  return parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

tunewick::Status verify(const PublicKey& key, const Signature& signature, std::string_view data, Legacy legacy) {
  ready_sodium();
  if (!signature.prehashed && legacy == Legacy::refuse) return fail("The signature uses the legacy algorithm");
  if (signature.key_id != key.id) return fail("The data was signed with another key");

  // Declared outside the branch because `message` may point into it until the signature check.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t length = data.size();
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
    message = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return fail("The signature does not match the data");
  }

  // The signed bytes are the 64 of the first signature followed by the comment, so a 20-byte
  // comment gives 84. This ties the comment to this one signature: it cannot be moved to another.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.comment_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("The signature's trusted comment was altered");
  }
  return {};
}

}  // namespace tunewick_desktop::minisign
