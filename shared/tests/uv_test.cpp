/*
 * Tests how a usable uv is found or installed, with shell scripts in place of uv and its
 * installer, so that neither a real uv nor an outside network is needed. Version comparison and
 * the reading of a version line are checked from tables. The search and installation tests first
 * build a Machine, which puts a temporary folder behind HOME and at the front of PATH, and then
 * call find_uv. For most installation tests an HTTPS server on loopback serves the script.
 * Collected output lines and files left on disk show what ran.
 */
#include "shared/runtime/uv.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shared/digest.hpp"
#include "shared/tests/http_thread.hpp"
#include "shared/tests/runtime_support.hpp"

namespace tunewick::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// output ends up inside single quotes in the script, so it must not contain one itself. The
// script's printf takes it as data, so a % or a backslash in it is printed as it stands.
void write_uv(const fs::path& path, const std::string& output, int status = 0) {
  write_file(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n", true);
}

struct VersionCase {
  std::string name;
  std::string version;
  bool accepted;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class AtLeast : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AtLeast, ThreeNumbersComparedInOrder) { EXPECT_EQ(at_least(GetParam().version, "0.13.12"), GetParam().accepted); }

// The minimum is 0.13.12. 0.13.100 passes because 100 is above 12 as a number, though as text it
// would sort first. 0.14.0-rc1 fails although 14 is above 13, so a third piece that is not a
// number spoils the whole version. 4294967296 is 2^32, one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(Versions, AtLeast,
                         ::testing::Values(VersionCase{"Equal", "0.13.12", true}, VersionCase{"PatchBelow", "0.13.11", false},
                                           VersionCase{"MinorAbove", "0.14.0", true}, VersionCase{"MajorAbove", "1.0.0", true},
                                           VersionCase{"NumbersNotText", "0.13.100", true},
                                           VersionCase{"LeadingPlus", "0.+13.12", true},
                                           VersionCase{"FourthPieceIgnored", "0.13.12.9", true},
                                           VersionCase{"ReleaseCandidate", "0.14.0-rc1", false},
                                           VersionCase{"TwoPieces", "1.0", false}, VersionCase{"Empty", "", false},
                                           VersionCase{"Overflow", "0.4294967296.0", false}),
                         [](const auto& info) { return info.param.name; });

struct ReportCase {
  std::string name;
  std::string output;
  int status;
  bool accepted;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class UvCompatible : public ::testing::TestWithParam<ReportCase> {};

TEST_P(UvCompatible, ReadsTheVersionLine) {
  TempDir dir;
  write_uv(dir / "uv", GetParam().output, GetParam().status);
  EXPECT_EQ(uv_compatible(dir / "uv"), GetParam().accepted);
}

// Name, number and exit status must all fit: the same good line is refused once the program exits
// with 1. Text after the number is ignored and a second blank is allowed, but UV in capitals is
// not.
INSTANTIATE_TEST_SUITE_P(Reports, UvCompatible,
                         ::testing::Values(ReportCase{"Plain", "uv 0.13.12", 0, true},
                                           ReportCase{"WithBuildInformation", "uv 0.15.1 (0123abc 2026-03-01)", 0, true},
                                           ReportCase{"TwoBlanks", "uv  0.13.12", 0, true},
                                           ReportCase{"UpperCase", "UV 0.13.12", 0, false},
                                           ReportCase{"Older", "uv 0.13.11", 0, false},
                                           ReportCase{"GoodLineButFailing", "uv 0.13.12", 1, false},
                                           ReportCase{"NoVersion", "uv ", 0, false},
                                           ReportCase{"AnotherProgram", "pip 23.0.1", 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST(UvCompatible, AMissingProgramIsNot) { EXPECT_FALSE(uv_compatible("/nonexistent/uv")); }

// A machine with no uv except the ones a test puts there.
struct Machine {
  TempDir dir;
  ScopedEnv env;
  Machine() {
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "bin");
    env.set("TUNEWICK_UV", std::nullopt);
    env.set("HOME", (dir / "home").string());
    // The system folders stay on PATH because the installer scripts need mkdir, chmod and touch.
    // The test's bin comes first, so a uv placed there is met before one in the system folders.
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  fs::path root() const { return dir / "root"; }
};

// Shared by the callback, which captures nothing, and the tests, which read it after find_uv
// returns. collect() clears it first, so it holds the output of the latest call.
std::vector<std::string> lines;
LineCallback collect() {
  lines.clear();
  return [](const std::string& line) { lines.push_back(line); };
}

TEST(FindUv, TheFirstUsableCandidateWins) {
  Machine m;
  // Three candidates in search order: PATH, then .local/bin under HOME, then tools under the root.
  // The first is one patch too old, so the second wins although the third is newer.
  write_uv(m.dir / "bin/uv", "uv 0.13.11");
  write_uv(m.dir / "home/.local/bin/uv", "uv 0.13.12");
  write_uv(m.root() / "tools/uv", "uv 0.20.0");
  auto found = find_uv(m.root(), true, collect());
  ASSERT_TRUE(found) << found.error().chain_text();
  EXPECT_EQ(*found, m.dir / "home/.local/bin/uv");
}

TEST(FindUv, AFailingUvOnPathIsSkipped) {
  Machine m;
  write_uv(m.dir / "bin/uv", "uv 0.13.12", 1);
  write_uv(m.root() / "tools/uv", "uv 0.13.12");
  auto found = find_uv(m.root(), true, collect());
  ASSERT_TRUE(found) << found.error().chain_text();
  EXPECT_EQ(*found, m.root() / "tools/uv");
}

TEST(FindUv, TheNamedUvIsTheOnlyOneLookedAt) {
  Machine m;
  // A named uv that is too old is an error even though the one on PATH would do; there is no
  // falling back.
  write_uv(m.dir / "old-uv", "uv 0.12.0");
  write_uv(m.dir / "bin/uv", "uv 0.14.0");
  m.env.set("TUNEWICK_UV", (m.dir / "old-uv").string());
  auto found = find_uv(m.root(), true, collect());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain_text(), "TUNEWICK_UV must point to uv 0.13.12 or newer");
  m.env.set("TUNEWICK_UV", (m.dir / "bin/uv").string());
  EXPECT_EQ(find_uv(m.root(), true, collect()).value(), m.dir / "bin/uv");
}

// --- installing -------------------------------------------------------------

// A self-signed certificate for 127.0.0.1, written as PEM files.
void make_certificate(const fs::path& cert_path, const fs::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // OpenSSL counts certificate versions from 0, so 2 means version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The client compares the address it connects to with the alternative name, so the IP must stand
  // there. CA:TRUE lets the certificate act as its own issuer. X509_add_ext stores a copy, hence
  // the free.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The installer site over HTTPS on loopback.
class InstallerSite {
 public:
  // The comma expression writes the certificate and key files before the SSLServer constructor
  // reads them. It uses cert_, so cert_ must stay declared ahead of server_: members are
  // initialised in declaration order.
  explicit InstallerSite(const fs::path& dir, std::string script)
      : cert_(dir / "site.pem"), script_(std::move(script)), server_((make_certificate(cert_, dir / "site.key"), cert_.c_str()),
                                                                       (dir / "site.key").c_str()) {
    server_.Get("/uv/0.13.12/install.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(script_, "text/x-sh");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tunewick::test_support::listen_in_thread(server_);
  }
  ~InstallerSite() {
    server_.stop();
    thread_.join();
  }
  // The site's own certificate is passed as the authority, since it is self-signed and made anew
  // for each site. The checksum is the caller's, so a test can give one that does not match.
  UvInstaller installer(std::string sha256) const {
    UvInstaller i;
    i.base = "https://127.0.0.1:" + std::to_string(port_);
    i.sha256 = std::move(sha256);
    i.ca_file = cert_;
    return i;
  }
  std::atomic<int> requests{0};

 private:
  fs::path cert_;
  std::string script_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// The script writes a second script: the doubled backslashes reach the shell's printf as \n, which
// become line ends in the new uv. The marker is touched last, after uv has been written and made
// executable.
std::string installer_script(const fs::path& marker) {
  return "#!/bin/sh\n"
         "echo \"installing uv into $UV_UNMANAGED_INSTALL\"\n"
         "mkdir -p \"$UV_UNMANAGED_INSTALL\"\n"
         "printf '#!/bin/sh\\necho uv 0.13.12\\n' > \"$UV_UNMANAGED_INSTALL/uv\"\n"
         "chmod +x \"$UV_UNMANAGED_INSTALL/uv\"\n"
         "touch '" + marker.string() + "'\n";
}

TEST(InstallUv, AVerifiedInstallerPutsUvIntoTheRoot) {
  Machine m;
  std::string script = installer_script(m.dir / "ran");
  InstallerSite site(m.dir.path(), script);
  UvInstaller installer = site.installer(sha256_hex(script));

  auto found = find_uv(m.root(), true, collect(), installer);
  ASSERT_TRUE(found) << found.error().chain_text();
  EXPECT_EQ(*found, m.root() / "tools/uv");
  EXPECT_EQ(lines, std::vector<std::string>{"installing uv into " + (m.root() / "tools").string()});
  EXPECT_FALSE(fs::exists(m.root() / "install-uv.sh"));

  // A second call finds the installed uv without asking the site again.
  auto again = find_uv(m.root(), true, collect(), installer);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, m.root() / "tools/uv");
  EXPECT_EQ(site.requests.load(), 1);
}

TEST(InstallUv, AnInstallerThatDoesNotMatchIsDeletedUnrun) {
  Machine m;
  std::string script = installer_script(m.dir / "ran");
  InstallerSite site(m.dir.path(), script);
  auto found = find_uv(m.root(), true, collect(), site.installer(sha256_hex("another script")));
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("does not match its pinned SHA-256 checksum"), std::string::npos)
      << found.error().chain_text();
  // Three traces must be missing: the downloaded script, the marker it would touch and the uv it
  // would write.
  EXPECT_FALSE(fs::exists(m.root() / "install-uv.sh"));
  EXPECT_FALSE(fs::exists(m.dir / "ran"));
  EXPECT_FALSE(fs::exists(m.root() / "tools/uv"));
}

TEST(InstallUv, OnlyHttpsIsUsed) {
  Machine m;
  UvInstaller installer;
  installer.base = "http://127.0.0.1:9";
  installer.sha256 = std::string(64, '0');
  auto found = find_uv(m.root(), true, collect(), installer);
  ASSERT_FALSE(found);
  // message() gives the outermost error, while chain_text() also holds its causes, here the
  // refusal of the protocol.
  EXPECT_EQ(found.error().message(), "Could not download the official uv installer");
  EXPECT_NE(found.error().chain_text().find("Protocol \"http\" not supported"), std::string::npos)
      << found.error().chain_text();
}

TEST(InstallUv, AFailingInstallerKeepsItsScriptAndReportsTheStatus) {
  Machine m;
  std::string script = "#!/bin/sh\necho 'cannot write there' >&2\nexit 4\n";
  InstallerSite site(m.dir.path(), script);
  auto found = find_uv(m.root(), true, collect(), site.installer(sha256_hex(script)));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain_text(),
            "Command failed (exit status: 4). See the output above; retry after fixing the reported error.");
  // The script wrote this to standard error, so that stream reaches the callback as well.
  EXPECT_EQ(lines, std::vector<std::string>{"cannot write there"});
  EXPECT_TRUE(fs::exists(m.root() / "install-uv.sh"));
}

TEST(InstallUv, AnInstallerThatMakesNoUsableUv) {
  Machine m;
  std::string script = "#!/bin/sh\necho nothing to do\n";
  InstallerSite site(m.dir.path(), script);
  // The script exits with 0, so its status is not enough: the uv it should have made must be
  // checked afterwards.
  auto found = find_uv(m.root(), true, collect(), site.installer(sha256_hex(script)));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain_text(), "uv installation did not produce a usable executable");
}

}  // namespace
}  // namespace tunewick::runtime
