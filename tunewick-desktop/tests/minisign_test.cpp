// Signature checks against signatures the minisign program made at test
// time, and against copies of them with one thing changed.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

#include "shared/atomic_file.hpp"
#include "tunewick-desktop/minisign.hpp"
#include "tunewick-desktop/tests/signing.hpp"

namespace tunewick_desktop::minisign {
namespace {

namespace fs = std::filesystem;

// The newlines are dropped, so a last line reads the same with or without one, and an empty text
// gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Undoes lines_of for a text that ends in a newline, which lets a test change one line and leave
// the others byte for byte.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Base64 text is longer than what it encodes, so a buffer of the text's size is large enough. The
// length the decoder reports then cuts off the unused zero bytes.
std::string decoded(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// The signature file with the bytes of its signature line changed.
std::string with_signature_bytes(const std::string& file, const std::function<void(std::string&)>& change) {
  auto lines = lines_of(file);
  std::string bytes = decoded(lines[1]);
  change(bytes);
  lines[1] = signing::base64(bytes);
  return joined(lines);
}

// The keys are made once for each suite and shared through static pointers. SignatureRefusals
// inherits this set-up but is a suite of its own, so it gets a fresh folder and fresh keys. The
// members are public because the lambdas of the refusal table use them from outside the class.
class Minisign : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    folder = new fs::path(fs::temp_directory_path() / ("desktop-minisign-" + tunewick::random_hex32()));
    trusted = new signing::Key(*folder / "trusted");
    other = new signing::Key(*folder / "other");
  }
  // The folder's path is needed for the removal, so its own pointer is deleted last.
  static void TearDownTestSuite() {
    delete trusted;
    delete other;
    fs::remove_all(*folder);
    delete folder;
  }
  // A signature that does not parse and one that does not verify come back through the same
  // Status, so the refusal table can compare a single message whichever step failed. The key is
  // the trusted one in each check, even for files signed by the other.
  tunewick::Status check(const std::string& signature_file, std::string_view data, Legacy legacy = Legacy::refuse) {
    auto key = PublicKey::parse(trusted->public_text());
    EXPECT_TRUE(key);
    auto signature = Signature::parse(signature_file);
    if (!signature) return tunewick::fail(std::move(signature.error()));
    return verify(*key, *signature, data, legacy);
  }
  static inline fs::path* folder = nullptr;
  static inline signing::Key* trusted = nullptr;
  static inline signing::Key* other = nullptr;
  // The bytes 1, 2 and 255 make this more than plain text. The space after \xff ends the escape,
  // which would otherwise take in a following hex digit.
  const std::string data = "the bundle\x01\x02\xff and more";
};

TEST_F(Minisign, BothFormsOfTheTrustedKeyVerify) {
  EXPECT_TRUE(check(trusted->sign(data), data));
  // The second argument of sign asks for the legacy form, which verifies only when the caller
  // accepts it; the table below has the same file refused by default.
  EXPECT_TRUE(check(trusted->sign(data, true), data, Legacy::accept));
  // Empty data is valid input and has a signature like any other.
  EXPECT_TRUE(check(trusted->sign(""), ""));
}

TEST_F(Minisign, TheBase64FormsReadTheSame) {
  auto key = PublicKey::parse_base64(trusted->public_base64());
  ASSERT_TRUE(key);
  // What is encoded here is the whole signature file, comments included, and not just its
  // signature line.
  auto signature = Signature::parse_base64(signing::base64(trusted->sign(data)));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verify(*key, *signature, data));
}

// The attempt takes the fixture as an argument because the table is built before the suite's keys
// exist, so a case can only sign once it runs.
struct RefusalCase {
  const char* name;
  std::function<tunewick::Status(Minisign&)> attempt;
  const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
// Minisign is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class SignatureRefusals : public Minisign, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignatureRefusals, TheFirstFailingCheckIsTheError) {
  auto outcome = GetParam().attempt(*this);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), GetParam().message);
}

// Works on its own copy and flips the lowest bit of the fourth byte: in "the bundle" the space
// 0x20 becomes "!" 0x21. The data needs at least four bytes.
std::string one_byte_changed(std::string data) {
  data[3] = static_cast<char>(data[3] ^ 0x01);
  return data;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignatureRefusals,
    ::testing::Values(
        RefusalCase{"one_byte_changed", [](Minisign& m) { return m.check(m.trusted->sign(m.data), one_byte_changed(m.data)); },
                    "The signature does not match the data"},
        RefusalCase{"one_byte_changed_legacy",
                    [](Minisign& m) { return m.check(m.trusted->sign(m.data, true), one_byte_changed(m.data), Legacy::accept); },
                    "The signature does not match the data"},
        RefusalCase{"one_byte_more", [](Minisign& m) { return m.check(m.trusted->sign(m.data), m.data + "x"); },
                    "The signature does not match the data"},
        RefusalCase{"legacy_not_accepted", [](Minisign& m) { return m.check(m.trusted->sign(m.data, true), m.data); },
                    "The signature uses the legacy algorithm"},
        RefusalCase{"another_key", [](Minisign& m) { return m.check(m.other->sign(m.data), m.data); },
                    "The data was signed with another key"},
        RefusalCase{"another_key_claiming_the_trusted_id",
                    [](Minisign& m) {
                      // A decoded key line starts with two bytes of algorithm and then eight of
                      // key id, hence substr(2, 8). The signature line has the same layout, so the
                      // id goes into the same place there. With the ids equal, only the key itself
                      // can expose the wrong signer.
                      const std::string trusted_id = decoded(lines_of(m.trusted->public_text())[1]).substr(2, 8);
                      return m.check(with_signature_bytes(m.other->sign(m.data),
                                                          [&](std::string& b) { b.replace(2, 8, trusted_id); }),
                                     m.data);
                    },
                    "The signature does not match the data"},
        RefusalCase{"trusted_comment_altered",
                    [](Minisign& m) {
                      // The data and its signature stay valid here. Only the last line, which
                      // signs the comment as well, no longer fits.
                      auto lines = lines_of(m.trusted->sign(m.data, false, "release 0.4.0"));
                      lines[2] = "trusted comment: release 9.9.9";
                      return m.check(joined(lines), m.data);
                    },
                    "The signature's trusted comment was altered"},
        RefusalCase{"unknown_algorithm",
                    [](Minisign& m) {
                      // The second byte completes the algorithm's two letters, so "EX" is neither
                      // the legacy "Ed" nor the current "ED".
                      return m.check(with_signature_bytes(m.trusted->sign(m.data), [](std::string& b) { b[1] = 'X'; }), m.data);
                    },
                    "The signature uses an unknown algorithm"},
        RefusalCase{"short_signature",
                    [](Minisign& m) {
                      // The shortened bytes are encoded again as valid base64, so it is the length
                      // that is refused and not the encoding.
                      return m.check(with_signature_bytes(m.trusted->sign(m.data), [](std::string& b) { b.pop_back(); }), m.data);
                    },
                    "The signature cannot be read"},
        RefusalCase{"broken_base64",
                    [](Minisign& m) {
                      auto lines = lines_of(m.trusted->sign(m.data));
                      // An asterisk is not in the base64 alphabet, so this line fails before any
                      // of its bytes can be judged.
                      lines[1][5] = '*';
                      return m.check(joined(lines), m.data);
                    },
                    "The signature cannot be read"},
        RefusalCase{"no_trusted_comment",
                    [](Minisign& m) {
                      // Without its last two lines the file has a good signature for the data, yet
                      // it is refused while being read, before anything is verified.
                      auto lines = lines_of(m.trusted->sign(m.data));
                      return m.check(joined({lines[0], lines[1]}), m.data);
                    },
                    "The signature cannot be read"},
        RefusalCase{"empty_file", [](Minisign& m) { return m.check("", m.data); }, "The signature cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts fail at different depths: nothing at all, no key line, a key line of just two bytes
// ("RWQ="), and a real key file cut off inside its key line.
TEST_F(Minisign, KeysThatDoNotRead) {
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"),
                                  std::string("untrusted comment: x\nRWQ=\n"), trusted->public_text().substr(0, 60)}) {
    auto key = PublicKey::parse(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().message(), "The signing key cannot be read");
  }
  EXPECT_FALSE(PublicKey::parse_base64("not base64!"));
}

}  // namespace
}  // namespace tunewick_desktop::minisign
