/*
 * Checks how game sessions are saved, listed and loaded as JSON files, with a fresh temporary
 * library for each test. Saving is given a fixed moment in local time, so the expected file names
 * and timestamps are constants. Saved files and listings are compared as whole texts, so member
 * order and indentation count too.
 */
#include "library/sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "temp_library.h"

namespace karvelt {
namespace {

// 2025-03-14 19:05:09 local time, plus `micros`.
Clock::time_point at_evening(long micros) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 stand for March 2025.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 19;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // -1 leaves it to mktime whether daylight saving holds; a 0 would claim standard time and could
  // shift the hour in some zones.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

TEST(LibrarySessions, FileNameAndMembersFromTheClock) {
  TempLibrary lib;
  json docs = json::array({json{{"path", "/a.md"}}, json{{"path", "/b.md"}}});
  json r = save_session_to_library(lib.changes(), docs, "Abend 3", "Notiz", at_evening(123456));
  EXPECT_EQ(r.dump(), R"({"success":true,"filename":"2025-03-14_19-05-09_Abend 3.json"})");
  EXPECT_EQ(lib.read("sessions/2025-03-14_19-05-09_Abend 3.json"),
            "{\n  \"name\": \"Abend 3\",\n  \"created\": \"2025-03-14T19:05:09.123456\",\n  "
            "\"count\": 2,\n"
            "  \"files\": [\n    {\n      \"path\": \"/a.md\"\n    },\n    {\n      \"path\": "
            "\"/b.md\"\n    }\n  ],\n"
            "  \"notes\": \"Notiz\"\n}");
  // With zero microseconds the fraction is left out; otherwise it is padded to six digits, so 5
  // becomes ".000005".
  EXPECT_EQ(iso_local_time(at_evening(0)), "2025-03-14T19:05:09");
  EXPECT_EQ(iso_local_time(at_evening(5)), "2025-03-14T19:05:09.000005");
}

TEST(LibrarySessions, NamesCountsAndPlainFileNames) {
  TempLibrary lib;
  EXPECT_EQ(
      save_session_to_library(lib.changes(), json::array(), nullptr, "", at_evening(0))["filename"],
      "2025-03-14_19-05-09_Session.json");
  // A blank name leaves the name part empty, while null above becomes "Session".
  EXPECT_EQ(
      save_session_to_library(lib.changes(), json::array(), "  ", "", at_evening(0))["filename"],
      "2025-03-14_19-05-09_.json");
  EXPECT_EQ(count_elements(json::object({{"a", 1}, {"b", 2}})), 2u);
  // Text counts by character, not byte: three umlauts are six bytes in UTF-8.
  EXPECT_EQ(count_elements(json("äöü")), 3u);
  EXPECT_THROW(count_elements(json(5)), std::runtime_error);
  EXPECT_THROW(count_elements(json(true)), std::runtime_error);
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  for (const char* ok : {"x.json", "...", ".hidden"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
}

TEST(LibrarySessions, ListsNewestFirstAndSkipsWhatIsNoSession) {
  TempLibrary lib;
  lib.write("sessions/2024-01-01_10-00-00_A.json", R"({"name":"A","created":"x","files":[1,2]})");
  lib.write("sessions/2025-01-01_10-00-00_B.json", R"({"count":7})");
  lib.write("sessions/2026-01-01_10-00-00_List.json", "[1]");
  lib.write("sessions/2023-01-01_10-00-00_Bad.json", "{");
  lib.write("sessions/zz.txt", "{}");
  json list = list_saved_sessions(lib.root());
  // The 2025 file comes before the 2024 one. B has no name, so its file name without extension
  // serves, and its stored count 7 is used; A has no count, so its two files are counted. The
  // array, the broken JSON and the .txt file are left out.
  EXPECT_EQ(
      list.dump(),
      R"([{"filename":"2025-01-01_10-00-00_B.json","name":"2025-01-01_10-00-00_B","created":"","count":7},)"
      R"({"filename":"2024-01-01_10-00-00_A.json","name":"A","created":"x","count":2}])");
  // A bare array is no entry in the listing, yet it loads as the file list with empty notes.
  EXPECT_EQ(load_session_from_library(lib.root(), "2026-01-01_10-00-00_List.json").dump(),
            R"({"files":[1],"notes":""})");
  EXPECT_TRUE(list_saved_sessions(lib.root() / "fehlt").empty());
}

}  // namespace
}  // namespace karvelt
