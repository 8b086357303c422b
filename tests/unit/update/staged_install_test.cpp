/*
 * Tests the root side of a staged update. The agent leaves a signed package and an install request
 * in its update folder; readInstallRequest and then takeStagedUpdate re-check both and copy the
 * package into root's own work folder. The fixture builds both folders and the public key, stages
 * the package and writes the request, and refusal() runs the two root-side steps in that order.
 * The tests cover the copy's owner and modes, refusal reasons with an empty work folder
 * afterwards, checkPackageFields against packages built with dpkg-deb, and stagedInstallMain's log
 * entry and exit code.
 */
#include "update/staged_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "emu/signing_key.h"
#include "platform/process.h"
#include "update/autoupdate.h"
#include "update/update_policy.h"

namespace orvane {
namespace {

using namespace emu;
namespace fs = std::filesystem;

// A fresh, empty scratch folder under the test temp folder.
fs::path stagedScratch(const std::string& name) {
  // Uses its own prefix, so this file's scratch folders never collide with those of the installer
  // tests.
  auto dir = fs::path(::testing::TempDir()) / ("orvane-update-staged-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Files of a folder, recursively (what a refusal may not leave behind).
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error while opening or walking the folder ends the loop, so a missing folder gives an empty
  // list.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(it->path().string());
  return out;
}

// The agent's update folder with a package it checked and staged, its request, and root's folder.
class StagedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stagedScratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    paths.staged = base / "update";
    paths.work = base / "root";
    paths.publicKey = base / "publisher.pem";
    fs::create_directories(paths.staged);
    fs::create_directories(paths.work);
    publisher.writePublic(paths.publicKey);
    // The package gets the file name installerFileName builds for 1.4.0, which is the name the
    // root side expects for that version.
    pkg = paths.staged / installerFileName("1.4.0");
    stage(content, publisher);
    // The ID is lower-case hex, the only form the root side accepts.
    request = {.package = pkg, .sha256 = sha256Hex(content), .version = "1.4.0", .id = "5e0c27b4a1d2f3e4"};
    // The returned error is false on success, so ASSERT_FALSE means the request was written.
    ASSERT_FALSE(writeInstallRequest(request));
  }

  void stage(const std::string& bytes, const SigningKey& key) {
    // Package and signature are always written together, so a stage with another key replaces
    // both.
    writeFile(pkg, bytes);
    writeFile(pkg.string() + ".sig", key.sign(bytes));
  }
  void writeRequest(const nlohmann::json& doc) { writeFile(paths.staged / kInstallRequestFile, doc.dump()); }
  nlohmann::json requestJson() {
    // Mirrors the request file's keys, with the package given as a bare file name. Cases edit one
    // field and write it back through writeRequest.
    return {{"request", request.id}, {"package", pkg.filename().string()}, {"sha256", request.sha256},
            {"version", "1.4.0"}};
  }

  // The root side's answer: empty when it took the package, else its refusal.
  std::string refusal() {
    auto req = readInstallRequest(paths.staged);
    // Reading can fail by itself (missing, not JSON, a link). Its message is then returned and
    // nothing is taken.
    if (!req) return req.error().message();
    auto taken = takeStagedUpdate(paths, *req);
    return taken ? "" : taken.error().message();
  }

  fs::path base, pkg;
  stagedInstallPaths paths;
  installRequest request;
  SigningKey publisher, other;
  const std::string content = std::string("!<arch>\ndebian-binary\n") + std::string(70000, 'p');
};

TEST_F(StagedUpdate, RootTakesACheckedCopyThatTheAgentCannotChange) {
  auto req = readInstallRequest(paths.staged);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->package, pkg);
  EXPECT_EQ(req->id, request.id);
  auto taken = takeStagedUpdate(paths, *req);
  ASSERT_TRUE(taken) << taken.error().message();
  // The copy lies in a new subfolder of paths.work. That subfolder must be 0700 and owned by the
  // effective user, and the file itself 0600.
  EXPECT_EQ(taken->package.parent_path().parent_path(), paths.work);
  EXPECT_EQ(readFile(taken->package), content);
  struct stat st {};
  ASSERT_EQ(::stat(taken->package.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(taken->package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The staged file changes after the check: the copy dpkg gets does not.
  writeFile(pkg, "evil");
  // Had the package been linked rather than copied, this rewrite would show through.
  EXPECT_EQ(readFile(taken->package), content);
}

// Whatever the service's user may have done to its folder after the agent's own check, the root
// side refuses it with the reason, and leaves no copy behind.
TEST_F(StagedUpdate, RefusalsNameTheirCauseAndLeaveNoCopy) {
  // A signed file outside the update folder, used as the target of a swapped link.
  const fs::path elsewhere = base / "elsewhere.deb";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* message;  // a part of the refusal
  } cases[] = {
      {"no request", [&] { fs::remove(paths.staged / kInstallRequestFile); }, "no install-request.json in the update folder"},
      {"request not JSON", [&] { writeFile(paths.staged / kInstallRequestFile, "install it"); },
       "install-request.json is not a JSON object"},
      {"request is a link",
       [&] {
         // The link's target holds a valid request, so only the link check can refuse it.
         writeFile(base / "req.json", requestJson().dump());
         fs::remove(paths.staged / kInstallRequestFile);
         fs::create_symlink(base / "req.json", paths.staged / kInstallRequestFile);
       },
       "install-request.json is a link, not a file"},
      {"package names a path",
       [&] {
         auto j = requestJson();
         // A package name must be exactly the file name for the version, so a relative path that
         // leaves the folder is refused.
         j["package"] = "../elsewhere.deb";
         writeRequest(j);
       },
       "package \"../elsewhere.deb\" is not \"orvane-feed-agent_1.4.0_"},
      {"version not X.Y.Z",
       [&] {
         auto j = requestJson();
         // Shell text in the version fails the X.Y.Z check.
         j["version"] = "1.4.0; rm -rf /";
         writeRequest(j);
       },
       "version \"1.4.0; rm -rf /\" is not X.Y.Z"},
      {"request ID not hex",
       [&] {
         auto j = requestJson();
         // Written to the shared install log, this ID would add its own "dpkg exit status: 0"
         // line. The check requires hex only.
         j["request"] = "id\ndpkg exit status: 0";
         writeRequest(j);
       },
       "the request ID is not 1 to 64 lower-case hex digits"},
      {"package swapped for a link to a signed file",
       [&] {
         fs::rename(pkg, elsewhere);
         // The target is the real signed package, so only the link check stops it.
         fs::create_symlink(elsewhere, pkg);
       },
       ".deb is a link, not a file"},
      {"package is a FIFO",
       [&] {
         fs::remove(pkg);
         // A FIFO at the package path is refused by its file type.
         ASSERT_EQ(::mkfifo(pkg.c_str(), 0600), 0);
       },
       ".deb is not a regular file"},
      {"signature missing", [&] { fs::remove(pkg.string() + ".sig"); }, ".deb.sig in the update folder"},
      {"package changed after the agent's check", [&] { writeFile(pkg, content + "more"); }, "sha256 mismatch (got "},
      {"package and signature swapped for another key's",
       [&] {
         // Package, signature and request hash all agree here, so only the key check can refuse.
         stage("another package", other);
         auto j = requestJson();
         j["sha256"] = sha256Hex("another package");
         writeRequest(j);
       },
       "no trusted package signature (signature does not match the publisher's key)"},
      {"signature of another package",
       [&] { writeFile(pkg.string() + ".sig", publisher.sign("another package")); },
       "no trusted package signature (signature does not match the publisher's key)"},
  };
  for (const auto& c : cases) {
    // Each case starts again from fresh files and a freshly written request.
    SetUp();
    c.spoil();
    const std::string msg = refusal();
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
    // Any refusal must leave the work folder without files.
    EXPECT_EQ(filesBelow(paths.work), std::vector<std::string>{}) << c.name;
  }
}

// The copy must be this product's package, of the requested version, newer than what is installed.
TEST_F(StagedUpdate, PackageFieldsMustBeTheProductsNewerRelease) {
  // Builds a real package with the given Package and Version control fields through
  // /usr/bin/dpkg-deb, which must exist on the test machine. --root-owner-group makes the archived
  // files owned by root.
  auto build = [&](const std::string& package, const std::string& version) {
    const fs::path root = base / ("deb-" + package + "-" + version);
    fs::create_directories(root / "DEBIAN");
    writeFile(root / "DEBIAN" / "control", fmt::format("Package: {}\nVersion: {}\nArchitecture: all\n"
                                                       "Maintainer: Test <t@example.org>\nDescription: test\n",
                                                       package, version));
    const fs::path deb = root.string() + ".deb";
    // The run is limited to 60 seconds. Its error and output are shown if the build fails.
    CapturedRun run = runCaptured(Context::background(),
                                  {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.string(), deb.string()},
                                  std::chrono::seconds(60));
    EXPECT_FALSE(run.err) << run.err.message() << run.output;
    return deb;
  };
  const Context ctx = Context::background();
  struct Case {
    const char* name;
    fs::path deb;
    std::string installed;
    const char* message;  // empty: accepted
  } cases[] = {
      {"newer release", build("orvane-feed-agent", "1.4.0"), "1.3.9", ""},
      {"nothing installed", build("orvane-feed-agent", "1.4.0"), "", ""},
      {"same version", build("orvane-feed-agent", "1.4.0"), "1.4.0", "version 1.4.0 is not newer than the installed 1.4.0"},
      {"older version", build("orvane-feed-agent", "1.4.0"), "1.10.0", "version 1.4.0 is not newer than the installed 1.10.0"},
      {"another package", build("other-tool", "1.4.0"), "1.3.9", "the package is \"other-tool\", not orvane-feed-agent"},
      {"another version inside", build("orvane-feed-agent", "1.5.0"), "1.3.9",
       "the package's version is \"1.5.0\", not the requested 1.4.0"},
      {"not a package", pkg, "1.3.9", "not a package dpkg can read"},
  };
  // Every case asks for 1.4.0. "older version" shows numeric order: installed 1.10.0 is newer than
  // 1.4.0. "not a package" uses the fixture's fake archive.
  for (const auto& c : cases) {
    Error err = checkPackageFields(ctx, c.deb, "1.4.0", c.installed);
    // An empty expected message is a prefix of every message, so the next check, not this one,
    // decides the accepted cases.
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << c.name << ": " << err.message();
    EXPECT_EQ(!err, std::string(c.message).empty()) << c.name;
  }
}

// The program logs a refusal under the request's mark, for the agent to read, and exits 1.
TEST_F(StagedUpdate, ProgramLogsARefusalUnderTheRequestsMark) {
  // The package changes after the request was written, so the hash check refuses it.
  writeFile(pkg, content + "tampered");
  // Absolute paths for both folders and the key, so the program runs the full root-side check.
  const int code = stagedInstallMain({"--staged", paths.staged.string(), "--work", paths.work.string(), "--public-key",
                                      paths.publicKey.string()});
  EXPECT_EQ(code, 1);
  const std::string log = readFile(paths.work / "install.log");
  const std::string_view part = installLogFor(log, request.id);
  ASSERT_FALSE(part.empty()) << log;
  const auto reason = installLogRefusal(part);
  ASSERT_TRUE(reason) << log;
  // The refusal names the hash of the tampered bytes, not the requested one.
  EXPECT_EQ(reason->rfind("sha256 mismatch (got " + sha256Hex(content + "tampered"), 0), 0u) << *reason;
  EXPECT_EQ(installLogStatus(part), std::nullopt) << "dpkg never ran";
  // install.log must be the only file left in the work folder.
  EXPECT_EQ(filesBelow(paths.work), std::vector<std::string>{(paths.work / "install.log").string()});

  // A relative staged path is an argument error and gives exit code 2, which is distinct from the
  // refusal code 1.
  EXPECT_EQ(stagedInstallMain({"--staged", "relative/update", "--work", paths.work.string()}), 2);
}

}  // namespace
}  // namespace orvane
