#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/json_io.h"
#include "config/app_config.h"
#include "config/constants.h"
#include "config/credentials.h"
#include "config/settings_store.h"
#include "update/online_services.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using SettingsTest = TempDir;

TEST_F(SettingsTest, FirstSetCreatesFolderAndFile) {
  SettingsStore s(dir_ / "Karvelt" / "settings.json");
  EXPECT_FALSE(s.existed_at_startup());
  EXPECT_TRUE(s.get("lang").is_null());
  EXPECT_TRUE(s.set("lang", "Würfel"));
  EXPECT_EQ(read_file_bytes(s.path()), "{\n  \"lang\": \"Würfel\"\n}");
  EXPECT_EQ(s.get("lang"), "Würfel");
  // Fixed at construction: a later write does not change it.
  EXPECT_FALSE(s.existed_at_startup());
  EXPECT_TRUE(SettingsStore(s.path()).existed_at_startup());
}

TEST_F(SettingsTest, InvalidFileAnswersNullAndRefusesWrites) {
  fs::create_directories(dir_);
  for (const char* bad : {"{not json", "[1,2]"}) {
    write_file_atomic(dir_ / "settings.json", bad);
    SettingsStore s(dir_ / "settings.json");
    EXPECT_TRUE(s.get("lang").is_null());
    EXPECT_FALSE(s.set("lang", "en"));
    EXPECT_EQ(read_file_bytes(s.path()), bad);  // left as it was
  }
}

TEST_F(SettingsTest, OverlappingWritesLoseNothing) {
  SettingsStore s(dir_ / "settings.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 25; ++i) s.set("k" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  for (auto& th : threads) th.join();
  json doc = read_json_file(s.path());
  EXPECT_EQ(doc.size(), 200u);
}

using CredentialsTest = TempDir;

TEST_F(CredentialsTest, WriteMergesEscapesAndIsPrivate) {
  fs::create_directories(dir_);
  write_file_atomic(dir_ / "karvelt_config.json", R"({"ngrok_token": "tok", "extra": [1]})");
  CredentialsFile c(dir_ / "karvelt_config.json");
  c.write(json{{"groq_api_key", "gsk_ü"}});
  EXPECT_EQ(read_file_bytes(c.path()),
            "{\n  \"ngrok_token\": \"tok\",\n  \"extra\": [\n    1\n  ],\n"
            "  \"groq_api_key\": \"gsk_\\u00fc\"\n}");
  CredentialsFile fresh(dir_ / "sub" / "karvelt_config.json", /*create_parent=*/true);
  fresh.write(json{{"groq_api_key", "k"}});
  struct stat st {};
  ASSERT_EQ(::stat(fresh.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, UnparsableFileIsReadAsEmptyOnSave) {
  fs::create_directories(dir_);
  write_file_atomic(dir_ / "karvelt_config.json", "{broken");
  CredentialsFile c(dir_ / "karvelt_config.json");
  EXPECT_EQ(c.read(), json::object());
  c.write(json{{"groq_api_key", "k"}});
  EXPECT_EQ(read_json_file(c.path()), json::parse(R"({"groq_api_key":"k"})"));
}

TEST_F(CredentialsTest, StartUpTakesKeysWithoutOverridingTheEnvironment) {
  fs::create_directories(dir_);
  write_file_atomic(dir_ / "karvelt_config.json",
                    R"({"groq_api_key": "from-file", "ngrok_token": ""})");
  CredentialsFile file(dir_ / "karvelt_config.json");
  AppConfig set_before;
  set_before.groq_api_key = "from-env";
  set_before.take_credentials(file.read_at_start());
  EXPECT_EQ(set_before.groq_api_key, "from-env");
  EXPECT_EQ(set_before.ngrok_auth_token, "");  // an empty text fills nothing
  AppConfig unset;
  unset.take_credentials(file.read_at_start());
  EXPECT_EQ(unset.groq_api_key, "from-file");
  EXPECT_EQ(std::getenv("GROQ_API_KEY"), nullptr);  // nothing is written to the environment

  write_file_atomic(dir_ / "karvelt_config.json", "[1, 2]");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(file.read_at_start(), json::object());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[CONFIG] Fehler beim Laden: expected an object\n");
}

TEST(ReleaseNotes, RecordForTheCurrentVersion) {
  json notes = OnlineServices(true, "http://127.0.0.1:9", "").get_release_notes();
  ASSERT_TRUE(notes.is_object());
  std::vector<std::string> keys;
  for (auto it = notes.begin(); it != notes.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "de", "en", "has_run_before"}));
  EXPECT_EQ(notes["version"], CURRENT_VERSION);
  EXPECT_FALSE(notes["de"].empty());
  EXPECT_EQ(notes["de"].size(), notes["en"].size());
  EXPECT_EQ(notes["has_run_before"], true);
  EXPECT_EQ(OnlineServices(false, "http://127.0.0.1:9", "").get_release_notes()["has_run_before"],
            false);
}

TEST(ReleaseNotes, MissingEntryAnswersNull) {
  EXPECT_TRUE(release_notes_record({}, "9.9.9", false).is_null());
  std::map<std::string, ReleaseNote> empty_entry{{"9.9.9", ReleaseNote{}}};
  EXPECT_TRUE(release_notes_record(empty_entry, "9.9.9", false).is_null());
}

}  // namespace
}  // namespace karvelt
