/*
 * Tests the key=value settings store through its C interface. Text is written into a temporary
 * directory, loaded, queried, edited and saved again, and the saved text is compared byte for
 * byte. The helpers hold each settings_t in a unique_ptr, so settings_free runs when a test ends,
 * even after a failed assertion. Together the cases pin down the file format: which lines a load
 * skips, how repeated keys and whitespace are handled, which entries put refuses so that save and
 * load stay inverse, and how both calls report failure.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "TestSupport.h"

namespace {

struct SettingsDeleter {
    void operator()(settings_t* s) const { settings_free(s); }
};
using Settings = std::unique_ptr<settings_t, SettingsDeleter>;

// Always writes to the same file name, so a second call in one test overwrites the first text. A
// null result from settings_load is kept as an empty pointer for the test to assert on.
Settings loadText(const testsupport::TempDir& dir, const std::string& text) {
    testsupport::writeFile(dir.file("settings"), text);
    return Settings(settings_load(dir.file("settings").c_str()));
}

std::string saveText(const testsupport::TempDir& dir, const settings_t* settings) {
    const std::string path = dir.file("saved");
    // EXPECT rather than ASSERT, so the file is still read and compared even when the save reports
    // failure.
    EXPECT_TRUE(settings_save(settings, path.c_str()));
    return testsupport::readFile(path);
}

TEST(SettingsTable, LoadSkipsBlanksCommentsAndLinesWithoutKey) {
    testsupport::TempDir dir;
    Settings s = loadText(dir,
                          "# comment\n"
                          "\n"
                          "   \t\n"
                          "  # indented comment\n"
                          "B = two words \r\n"
                          "noequals\n"
                          "=nokey\n"
                          "A=x=y\n"
                          "EMPTY=\n"
                          "LAST=no line end");
    ASSERT_TRUE(s);
    // Four entries remain: B, A, EMPTY and LAST. Blank and whitespace-only lines, comments
    // (indented ones too), a line with no '=' and a line with an empty key are all dropped.
    EXPECT_EQ(settings_count(s.get()), 4u);
    // Spaces around key and value and the trailing CR are trimmed, but inner spaces stay.
    EXPECT_STREQ(settings_get(s.get(), "B"), "two words");
    // The line splits at its first '=' only, so the value may itself contain '='.
    EXPECT_STREQ(settings_get(s.get(), "A"), "x=y");
    EXPECT_STREQ(settings_get(s.get(), "EMPTY"), "");
    EXPECT_STREQ(settings_get(s.get(), "LAST"), "no line end");
    EXPECT_EQ(settings_get(s.get(), "noequals"), nullptr);
    // Save writes key=value with no padding, in load order, ending every line with a newline,
    // including one that had none.
    EXPECT_EQ(saveText(dir, s.get()), "B=two words\nA=x=y\nEMPTY=\nLAST=no line end\n");
}

TEST(SettingsTable, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    testsupport::TempDir dir;
    Settings s = loadText(dir, "K=1\nM=m\nK=2\n");
    // K keeps the first slot it took but ends with the value 2 from its later line.
    EXPECT_EQ(saveText(dir, s.get()), "K=2\nM=m\n");
}

TEST(SettingsTable, UnreadableFileGivesNull) {
    testsupport::TempDir dir;
    EXPECT_EQ(settings_load(dir.file("missing").c_str()), nullptr);
    // Opening a directory must fail too, not give an empty table.
    EXPECT_EQ(settings_load(dir.path().c_str()), nullptr);  // a directory
    Settings empty = loadText(dir, "");
    ASSERT_TRUE(empty);  // an empty file is a readable one
    EXPECT_EQ(settings_count(empty.get()), 0u);
}

TEST(SettingsTable, IntegersReadAsZeroUnlessWholeNumbers) {
    testsupport::TempDir dir;
    Settings s = loadText(dir, "P=9900\nN=-12\nX=12x\nE=\nBIG=99999999999999999999\n");
    EXPECT_EQ(settings_get_int(s.get(), "P"), 9900);
    EXPECT_EQ(settings_get_int(s.get(), "N"), -12);
    EXPECT_EQ(settings_get_int(s.get(), "X"), 0);
    EXPECT_EQ(settings_get_int(s.get(), "E"), 0);
    // Twenty digits exceed the int range, so the value reads as 0, as do trailing junk, empty text
    // and an absent key. A stored 0 therefore cannot be told apart from these cases.
    EXPECT_EQ(settings_get_int(s.get(), "BIG"), 0);
    EXPECT_EQ(settings_get_int(s.get(), "ABSENT"), 0);
}

TEST(SettingsTable, RemoveThenPutMovesAKeyToTheEnd) {
    testsupport::TempDir dir;
    Settings s = loadText(dir, "A=1\nB=2\nC=3\n");
    // remove returns how many entries it dropped, so a second remove of the same key gives 0.
    EXPECT_EQ(settings_remove(s.get(), "A"), 1u);
    EXPECT_EQ(settings_remove(s.get(), "A"), 0u);
    EXPECT_TRUE(settings_put_int(s.get(), "A", -7));
    EXPECT_TRUE(settings_put(s.get(), "D", ""));
    // A was removed and put again, so it goes after C rather than back to its old slot. put_int
    // stores the decimal text.
    EXPECT_EQ(saveText(dir, s.get()), "B=2\nC=3\nA=-7\nD=\n");
}

TEST(SettingsTable, PutRefusesEntriesALoadWouldNotGiveBack) {
    Settings s(settings_new());
    // Each of these keys would come back differently or not at all after a load: empty, read as a
    // comment, split at '=', broken across lines, or trimmed.
    for (const char* key : {"", "#K", "K=V", "K\n", " K", "K\t"}) {
        EXPECT_FALSE(settings_put(s.get(), key, "v")) << key;
    }
    // A newline in the value would make a second line, B=b, on the next load.
    EXPECT_FALSE(settings_put(s.get(), "K", "a\nB=b"));
    EXPECT_FALSE(settings_put(s.get(), "K", "a\r"));
    EXPECT_EQ(settings_count(s.get()), 0u);
}

TEST(SettingsTable, SaveWritesModeFromTheMaskAndRoundTrips) {
    testsupport::TempDir dir;
    Settings s(settings_new());
    settings_put(s.get(), "TETHRA_LISTEN", "9900");
    settings_put(s.get(), "TETHRA_AUTHTOKEN", "");
    settings_put(s.get(), "OTHER", "a b=c # not a comment");
    // The mask is set only around the save and restored before any assertion can return early. The
    // test expects 0666 with the mask's bits 0137 cleared, which is 0640.
    const mode_t previous = umask(0137);
    const std::string path = dir.file("out");
    const bool saved = settings_save(s.get(), path.c_str());
    umask(previous);
    ASSERT_TRUE(saved);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    Settings again(settings_load(path.c_str()));
    ASSERT_TRUE(again);
    ASSERT_EQ(settings_count(again.get()), 3u);
    EXPECT_STREQ(settings_get(again.get(), "OTHER"), "a b=c # not a comment");
    // Saving the reloaded table must reproduce the first file exactly.
    EXPECT_EQ(saveText(dir, again.get()), testsupport::readFile(path));
}

TEST(SettingsTable, SaveFailsWhereNoFileCanBeCreated) {
    testsupport::TempDir dir;
    Settings s(settings_new());
    // The parent directory does not exist, and the second path is a directory, so neither can be
    // created as a file.
    EXPECT_FALSE(settings_save(s.get(), dir.file("no/such/dir").c_str()));
    EXPECT_FALSE(settings_save(s.get(), dir.path().c_str()));
}

}  // namespace
