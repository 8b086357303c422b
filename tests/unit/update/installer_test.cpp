/*
 * Tests the checks made on a downloaded installer before it is used: verifyInstaller's hash,
 * detached-signature and file-type checks, the descriptor it returns, the command that prints a
 * verdict and exit code, the reading of the install unit's log, and the private update folder.
 * Each Verification test starts from a scratch folder with a package, a ".sig" file signed by a
 * fresh publisher key, and that key's public file. A case then damages one piece and compares the
 * start of the refusal message.
 */
#include "update/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/autoupdate.h"
#include "emu/signing_key.h"

namespace orvane {
namespace {

using namespace emu;

// A fresh, empty scratch folder under the test temp folder.
std::filesystem::path installerScratch(const std::string& name) {
  // The folder is named after the test so tests do not share files. remove_all runs first so files
  // left by an earlier run cannot make a case pass.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("orvane-update-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A package, its signature by the publisher's key, and the public key file.
class Verification : public ::testing::Test {
 protected:
  // Builds an intact baseline. The refusal table calls it again before every case, so each spoil
  // starts from untouched files signed by the same publisher object.
  void SetUp() override {
    dir = installerScratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    pub = dir / "publisher.pem";
    publisher.writePublic(pub);
    pkg = dir / "orvane-feed-agent_1.4.0_amd64.deb";
    writeFile(pkg, content);
    writeFile(pkg.string() + ".sig", publisher.sign(content));
  }

  // Reduces the result to its message, with the empty string meaning accepted, so cases can
  // compare plain strings.
  std::string verifyMessage(const std::string& sha) {
    auto r = verifyInstaller(pkg, sha, pub);
    return r ? "" : r.error().message();
  }

  SigningKey publisher;
  std::filesystem::path dir, pub, pkg;
  // Starts with the ar header a .deb carries, followed by 100000 bytes of padding.
  const std::string content = std::string("!<arch>\ndebian-binary\n") + std::string(100000, 'x');
};

// Expected messages are matched as prefixes, because some refusals append more text, such as the
// open error for a missing signature.
TEST_F(Verification, RefusalsCarryTheirReasons) {
  const std::string sha = sha256Hex(content);
  SigningKey stranger;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string message;  // the start of the refusal
  } cases[] = {
      {"wrong hash", [] {}, "sha256 mismatch (got " + sha + ")"},
      {"bad signature",
       [&] {
         std::string sig = publisher.sign(content);
         // Flipping one bit keeps the signature at 64 bytes, so the refusal comes from the
         // signature check and not from the length check.
         sig[10] ^= 1;
         writeFile(pkg.string() + ".sig", sig);
       },
       "no trusted package signature (signature does not match the publisher's key)"},
      {"signed by another key", [&] { writeFile(pkg.string() + ".sig", stranger.sign(content)); },
       "no trusted package signature (signature does not match the publisher's key)"},
      {"signature missing", [&] { std::filesystem::remove(pkg.string() + ".sig"); },
       "no trusted package signature (signature file: open "},
      {"signature truncated", [&] { writeFile(pkg.string() + ".sig", publisher.sign(content).substr(0, 63)); },
       "no trusted package signature (signature is 63 bytes, not 64)"},
      {"symbolic link at the path",
       [&] {
         // The link points at the intact signed package, so only the file-type check can refuse
         // it.
         std::filesystem::rename(pkg, dir / "real.deb");
         std::filesystem::create_symlink(dir / "real.deb", pkg);
       },
       "installer path is not a regular file"},
      {"folder at the path",
       [&] {
         // Replaces the package with a folder of the same name, so a check by type must refuse it
         // before any hashing.
         std::filesystem::remove(pkg);
         std::filesystem::create_directory(pkg);
       },
       "installer path is not a regular file"},
      {"no public key", [&] { std::filesystem::remove(pub); }, "no trusted package signature (public key "},
  };
  for (const auto& c : cases) {
    SetUp();
    c.spoil();
    // Only the "wrong hash" case passes a wrong 64-digit hash. Every other case passes the true
    // hash, so its refusal must come from what its spoil broke.
    std::string want_sha = std::string(c.name) == "wrong hash" ? std::string(64, '0') : sha;
    std::string msg = verifyMessage(want_sha);
    // rfind with position 0 returns 0 only when msg starts with the expected text.
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.name << ": " << msg;
  }
  // Restores the intact files so the accepted path is checked after all the damage.
  SetUp();
  EXPECT_EQ(verifyMessage(sha), "");
  std::string upper = sha;
  // The cast to unsigned char keeps toupper defined for every byte value.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(verifyMessage(upper), "")
      << "the expected hash is compared without regard to case";
}

TEST_F(Verification, FileReplacedAfterTheCheckIsNeverRead) {
  // On success the result holds an open descriptor; `**held` below reaches it.
  auto held = verifyInstaller(pkg, sha256Hex(content), pub);
  ASSERT_TRUE(held.ok()) << held.error().message();
  // Someone swaps the path for other bytes once the check passed.
  writeFile(dir / "evil.deb", "evil");
  // rename swaps the directory entry atomically, so a descriptor opened before the swap still
  // refers to the old, verified file.
  std::filesystem::rename(dir / "evil.deb", pkg);

  // The held descriptor still has the verified bytes.
  auto again = hashInstaller(**held);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, sha256Hex(content));
}

TEST_F(Verification, CommandPrintsTheVerdictAndExitCode) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects both verdict lines in memory. buf and len are valid only after fclose,
  // and the caller must free buf.
  FILE* out = open_memstream(&buf, &len);
  EXPECT_EQ(verifyUpdateFileCommand(pkg, sha256Hex(content), out, pub), 0);
  // Exit code 0 means verified and 4 means a hash refusal. Both verdicts go to the same stream in
  // call order.
  EXPECT_EQ(verifyUpdateFileCommand(pkg, std::string(64, 'f'), out, pub), 4);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  EXPECT_EQ(text,
            "verified: sha256 and package signature of publisher \"Talmery Services LLC\"\n"
            "refused: sha256 mismatch (got " + sha256Hex(content) + ")\n");
}

// A log with no "dpkg exit status:" line gives no status. With several such lines the last one
// counts, so 1 followed by 0 gives 0.
TEST(InstallLog, LastExitStatusWins) {
  struct Case {
    const char* log;
    std::optional<int> status;
  } cases[] = {
      {"", std::nullopt},
      {"Selecting previously unselected package...\nSetting up orvane-feed-agent (1.4.0) ...\n", std::nullopt},
      {"Unpacking...\ndpkg exit status: 0\n", 0},
      {"dpkg: error: dpkg frontend lock is locked by another process\ndpkg exit status: 2\n", 2},
      {"dpkg exit status: 1\nretry\ndpkg exit status: 0\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(installLogStatus(c.log), c.status) << c.log;
}

// The install unit's log holds the parts of several requests; each request reads only its own, and
// a refusal is told apart from dpkg's status.
TEST(InstallLog, EachRequestReadsItsOwnPart) {
  // The fourth line does not start with "install request", so it is not a mark for 0dd4. Its
  // status of 7 therefore falls into 0cc3's part.
  const std::string log = "install request 0aa1\ndpkg exit status: 0\n"
                          "install request 0bb2\nupdate refused: sha256 mismatch (got 12, requested 34)\n"
                          "install request 0cc3\nSetting up orvane-feed-agent ...\n"
                          "not an install request 0dd4\ndpkg exit status: 7\n";
  struct Case {
    const char* id;
    std::optional<int> status;
    std::optional<std::string> refusal;
  } cases[] = {
      {"0aa1", 0, std::nullopt},
      {"0bb2", std::nullopt, "sha256 mismatch (got 12, requested 34)"},
      {"0cc3", 7, std::nullopt},  // a mark starts a line: the text after is still 0cc3's
      {"0dd4", std::nullopt, std::nullopt},
      {"0ee5", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string_view part = installLogFor(log, c.id);
    EXPECT_EQ(installLogStatus(part), c.status) << c.id;
    EXPECT_EQ(installLogRefusal(part), c.refusal) << c.id;
  }
  // The last mark of an ID counts (the unit ran the same request again).
  EXPECT_EQ(installLogStatus(installLogFor("install request 01\ndpkg exit status: 1\ninstall request 01\n", "01")),
            std::nullopt);
}

TEST(UpdateDir, CreatedPrivateAndRefusedWhenNotAPlainFolder) {
  auto base = installerScratch("dir");
  auto dir = base / "data" / "update";
  // The returned error is false on success. The call creates the missing parents data/update and
  // gives the folder mode 0700.
  ASSERT_FALSE(secureUpdateDir(dir));
  struct stat st {};
  // lstat reports a link as a link, so this checks the folder itself.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir.c_str(), 0755);
  // The call is repeated on an existing folder to show that it also tightens a mode that was
  // loosened to 0755.
  ASSERT_FALSE(secureUpdateDir(dir));
  ::lstat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a loosened mode is tightened again";

  std::filesystem::create_directory(base / "elsewhere");
  // A link to a real folder is refused, and so is a regular file. Both get the same message.
  std::filesystem::create_directory_symlink(base / "elsewhere", base / "link");
  EXPECT_EQ(secureUpdateDir(base / "link").message(), "update dir is not a plain directory");
  writeFile(base / "file", "x");
  EXPECT_EQ(secureUpdateDir(base / "file").message(), "update dir is not a plain directory");
}

}  // namespace
}  // namespace orvane
