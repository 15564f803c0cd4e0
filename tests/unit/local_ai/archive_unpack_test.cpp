// Unpacking the Ollama archive: what a real archive holds arrives whole; any entry
// that would land outside the folder fails the whole unpack, with nothing unpacked.
#include "local_ai/archive_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/json_io.h"
#include "tar_writer.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::TarEntry;
using testing_support::write_tar;

// Process id and test name make the folder unique, so tests can run side by side. The destination
// lies one level down in "home", which lets listing() reveal whatever an unpack leaves next to it.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv-unpack-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left this folder behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp creates the parent but not this folder, so a failed unpack can be recognised by its
  // absence.
  fs::path dest() const { return dir_ / "home" / "ollama"; }
  // Everything under dir_/home, as relative paths.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    // The iterator gives entries in no set order, hence the sort, and does not descend into
    // symlinked folders.
    for (auto& e : fs::recursive_directory_iterator(dir_ / "home"))
      out.push_back(fs::relative(e.path(), dir_ / "home").string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// Names come with and without "./", and the binary has the set-user-ID bit (04755). A symlink
// target counts from the link's own folder, so "../../bin/ollama" in lib/ollama ends at
// bin/ollama, still inside. A hardlink target counts from the archive's root.
std::vector<TarEntry> ollama_like() {
  return {
      {"./", TarEntry::kDir, "", 0755},
      {"./bin/ollama", TarEntry::kFile, "#!/bin/sh\necho ollama\n", 04755},
      {"./lib/ollama/libggml-base.so", TarEntry::kFile, "ELF...", 0644},
      {"./lib/ollama/libcudart.so.12.4.127", TarEntry::kFile, "cuda", 0644},
      {"./lib/ollama/libcudart.so.12", TarEntry::kSymlink, "libcudart.so.12.4.127", 0777},
      {"lib/ollama/libggml-hard.so", TarEntry::kHardlink, "lib/ollama/libggml-base.so"},
      {"lib/ollama/up", TarEntry::kSymlink, "../../bin/ollama"},
  };
}

TEST_F(UnpackTest, RealLayoutArrivesWithModesAndLinks) {
  for (const char* filter : {"gzip", "zstd", "none"}) {
    auto entries = ollama_like();
    // Without this, files from the previous filter could satisfy the checks for the next one.
    fs::remove_all(dest());
    fs::path archive = dir_ / (std::string("ollama.tar.") + filter);
    write_tar(archive, entries, filter);
    unpack_archive(archive, dest());
    EXPECT_EQ(read_file_bytes(dest() / "bin/ollama"), "#!/bin/sh\necho ollama\n") << filter;
    struct stat st;
    ASSERT_EQ(::stat((dest() / "bin/ollama").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(st.st_mode & S_ISUID) << "set-user-ID is dropped";
    // The link must keep its relative text; the read after it shows that the link also resolves.
    EXPECT_EQ(fs::read_symlink(dest() / "lib/ollama/libcudart.so.12"), "libcudart.so.12.4.127");
    EXPECT_EQ(read_file_bytes(dest() / "lib/ollama/libcudart.so.12"), "cuda");
    EXPECT_EQ(read_file_bytes(dest() / "lib/ollama/libggml-hard.so"), "ELF...");
    EXPECT_EQ(read_file_bytes(dest() / "lib/ollama/up"), "#!/bin/sh\necho ollama\n");
    // Nothing but the folder itself beside it.
    for (auto& e : fs::directory_iterator(dir_ / "home")) EXPECT_EQ(e.path(), dest());
  }
}

TEST_F(UnpackTest, ANewUnpackReplacesTheOldFolderWhole) {
  write_tar(dir_ / "a.tgz",
            {{"bin/ollama", TarEntry::kFile, "old", 0755}, {"old-only", TarEntry::kFile, "x"}});
  unpack_archive(dir_ / "a.tgz", dest());
  write_tar(dir_ / "b.tgz", {{"bin/ollama", TarEntry::kFile, "new", 0755}});
  unpack_archive(dir_ / "b.tgz", dest());
  EXPECT_EQ(read_file_bytes(dest() / "bin/ollama"), "new");
  EXPECT_FALSE(fs::exists(dest() / "old-only"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"ollama", "ollama/bin", "ollama/bin/ollama"}));
}

TEST_F(UnpackTest, EscapingOrOddEntriesFailAndNothingIsUnpacked) {
  struct Case {
    const char* name;
    std::vector<TarEntry> bad;
  };
  // "../../../etc" seen from lib climbs to the destination, then home, then beyond, so it escapes.
  // The two link-then-file cases stay inside the folder but are refused as well: an entry may not
  // be written through, or over, a link from the same archive.
  const std::vector<Case> cases = {
      {"absolute", {{"/tmp/kv-evil", TarEntry::kFile, "x"}}},
      {"dotdot", {{"../evil", TarEntry::kFile, "x"}}},
      {"dotdot inside", {{"bin/../../evil", TarEntry::kFile, "x"}}},
      {"symlink out", {{"lib/out", TarEntry::kSymlink, "../../../etc"}}},
      {"symlink absolute", {{"lib/abs", TarEntry::kSymlink, "/etc/passwd"}}},
      {"through own symlink",
       {{"here", TarEntry::kSymlink, "."}, {"here/x", TarEntry::kFile, "x"}}},
      {"symlink then file over it",
       {{"lib/l", TarEntry::kSymlink, "f"}, {"lib/l", TarEntry::kFile, "x"}}},
      {"hardlink out", {{"bin/h", TarEntry::kHardlink, "../../etc/passwd"}}},
      {"hardlink absolute", {{"bin/h", TarEntry::kHardlink, "/etc/passwd"}}},
      {"fifo", {{"bin/pipe", TarEntry::kFifo, ""}}},
  };
  for (const Case& c : cases) {
    // The bad entry comes after good ones, so "nothing unpacked" means something.
    std::vector<TarEntry> entries = {{"bin/ollama", TarEntry::kFile, "#!/bin/sh\n", 0755},
                                     {"lib/f", TarEntry::kFile, "f"}};
    entries.insert(entries.end(), c.bad.begin(), c.bad.end());
    fs::path archive = dir_ / "bad.tgz";
    write_tar(archive, entries);
    EXPECT_THROW(unpack_archive(archive, dest()), UnpackError) << c.name;
    // Even the destination folder itself must be missing, along with any half-filled folder beside
    // it.
    EXPECT_TRUE(listing().empty()) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/kv-evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "evil")) << c.name;
  }
}

// The bad archive first offers a valid bin/ollama with other content, so an unpack that wrote
// straight into the old folder would show up as "bad".
TEST_F(UnpackTest, AFailedUnpackKeepsTheEarlierInstallation) {
  write_tar(dir_ / "good.tgz", {{"bin/ollama", TarEntry::kFile, "good", 0755}});
  unpack_archive(dir_ / "good.tgz", dest());
  write_tar(dir_ / "bad.tgz",
            {{"bin/ollama", TarEntry::kFile, "bad", 0755}, {"../x", TarEntry::kFile, ""}});
  EXPECT_THROW(unpack_archive(dir_ / "bad.tgz", dest()), UnpackError);
  EXPECT_EQ(read_file_bytes(dest() / "bin/ollama"), "good");
  EXPECT_EQ(listing(), (std::vector<std::string>{"ollama", "ollama/bin", "ollama/bin/ollama"}));
}

TEST_F(UnpackTest, NotAnArchive) {
  write_file_atomic(dir_ / "junk.tgz", std::string(5000, 'j'));
  EXPECT_THROW(unpack_archive(dir_ / "junk.tgz", dest()), UnpackError);
  // A well-formed archive without entries counts as a failure too, not as an empty installation.
  write_tar(dir_ / "empty.tgz", {});
  EXPECT_THROW(unpack_archive(dir_ / "empty.tgz", dest()), UnpackError);
  // Cut in the middle of a file's data.
  write_tar(dir_ / "whole.tar", {{"bin/ollama", TarEntry::kFile, std::string(100000, 'o'), 0755}},
            "none");
  // The tar is uncompressed so that the cut is predictable: the data runs to past byte 100000, and
  // byte 50000 falls in its middle, after a complete and valid header.
  std::string bytes = read_file_bytes(dir_ / "whole.tar");
  write_file_atomic(dir_ / "cut.tar", bytes.substr(0, 50000));
  EXPECT_THROW(unpack_archive(dir_ / "cut.tar", dest()), UnpackError);
  EXPECT_TRUE(listing().empty());
}

}  // namespace
}  // namespace karvelt
