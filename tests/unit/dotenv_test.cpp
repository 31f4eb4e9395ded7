#include "config/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using dotenv::Assignments;

struct ParseCase {
  std::string text;
  std::optional<Assignments> want;  // nothing: a syntax error
};

const std::nullopt_t kSyntaxError = std::nullopt;

void expectCases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    auto got = dotenv::parse(c.text);
    if (!c.want) {
      EXPECT_TRUE(got.err.has_value()) << "text: " << testing::PrintToString(c.text);
      EXPECT_TRUE(got.value.empty()) << "text: " << testing::PrintToString(c.text);
    } else {
      EXPECT_FALSE(got.err.has_value())
          << "text: " << testing::PrintToString(c.text) << " error: " << got.err.value_or("");
      EXPECT_EQ(got.value, *c.want) << "text: " << testing::PrintToString(c.text);
    }
  }
}

TEST(DotenvParse, StatementsSeparatorsCommentsAndExport) {
  expectCases({
      {"", Assignments{}},
      {" \n\t\n\v\f", Assignments{}},
      {"A=1\nB=2", Assignments{{"A", "1"}, {"B", "2"}}},
      {"A: 1\nB =2\n  C\t= 3 ", Assignments{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      // A name assigned twice keeps its first place and takes the later value.
      {"A=1\nB=2\nA=3", Assignments{{"A", "3"}, {"B", "2"}}},
      {"# c\nA=1 # c\n  # indented\n#end", Assignments{{"A", "1"}}},
      {"A=1\n# a comment without line feed B=2", Assignments{{"A", "1"}}},
      {"export A=1\nexport\t\v B=2", Assignments{{"A", "1"}, {"B", "2"}}},
      {"export\xC2\xA0"
       "A=1",
       Assignments{{"A", "1"}}},  // U+00A0 is a blank
      {"exportA=1\nexport=2", Assignments{{"exportA", "1"}, {"export", "2"}}},
      {"export\nA=1", kSyntaxError},
      {"export A", Assignments{}},
  });
}

TEST(DotenvParse, LineEnds) {
  expectCases({
      {"A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC='z'\r\n",
       Assignments{{"A", "1"}, {"B", "x\ny"}, {"C", "z"}}},
      // Only a carriage return directly before a line feed goes, once.
      {"A=\"x\r\r\ny\"", Assignments{{"A", "x\r\ny"}}},
      {"A=\"x\ry\"", Assignments{{"A", "x\ry"}}},
      // An unquoted value ends at a lone carriage return too.
      {"A=1\rB=2", Assignments{{"A", "1"}, {"B", "2"}}},
      // A carriage return right after the separator is a blank and is dropped with the others.
      {"A= \rB=1", Assignments{{"A", "B=1"}}},
  });
}

TEST(DotenvParse, Names) {
  expectCases({
      {"A.b_9=1", Assignments{{"A.b_9", "1"}}},
      {"A B\t\v=1", Assignments{{"A B", "1"}}},
      {"A-B=1", kSyntaxError},
      {"A\0=1"s, kSyntaxError},
      // A name without separator: a syntax error before a line feed, nothing at the end.
      {"A\nB=1", kSyntaxError},
      {"A=1\nB C", Assignments{{"A", "1"}}},
      {"A=1\nB-", kSyntaxError},
      // The empty name is an assignment; the environment refuses it later.
      {"=1\nB=2", Assignments{{"", "1"}, {"B", "2"}}},
      // A byte-order mark: 0xEF is the letter i-diaeresis, 0xBB a guillemet.
      {"\xEF\xBB\xBF"
       "A=1",
       kSyntaxError},
      // Bytes of 0x80 and above are judged one by one as Latin-1: UTF-8 u-umlaut is a letter
      // (0xC3) and a number (0xBC, one quarter); e-acute ends in the copyright sign (0xA9).
      {"\xC3\xBC=1", Assignments{{"\xC3\xBC", "1"}}},
      {"\xC3\xA9=1", kSyntaxError},
      {"\xAA\xB5\xBA\xB2\xB3\xB9\xBC\xBD\xBE\xC0\xFF=1",
       Assignments{{"\xAA\xB5\xBA\xB2\xB3\xB9\xBC\xBD\xBE\xC0\xFF", "1"}}},
      {"A\xD7=1", kSyntaxError},
      {"A\xA9=1", kSyntaxError},
      // UTF-8 U+00A0 in a name is the letter 0xC2 followed by the blank 0xA0.
      {"A\xC2\xA0=1", Assignments{{"A\xC2", "1"}}},
      {"A\xA0=1\nB\x85"
       "C=2",
       Assignments{{"A", "1"},
                   {"B\x85"
                    "C",
                    "2"}}},
      // A lone 0xA0 is no Unicode white space between statements, but a blank in a name.
      {"\xA0"
       "A=1",
       Assignments{{"\xA0"
                    "A",
                    "1"}}},
      // Unicode white space between statements is skipped (U+2003, U+0085, U+3000) ...
      {"\xE2\x80\x83"
       "A=1\n\xC2\x85"
       "B=2\n\xE3\x80\x80\n",
       Assignments{{"A", "1"}, {"B", "2"}}},
      // ... but inside a name it is bytes like any other: 0x80 is not allowed.
      {"A\xE2\x80\x83=1", kSyntaxError},
  });
}

TEST(DotenvParse, UnquotedValues) {
  expectCases({
      {"A=a b  \t\nB=   \nC=", Assignments{{"A", "a b"}, {"B", ""}, {"C", ""}}},
      // The last number sign after a blank starts the comment.
      {"A=a #b #c", Assignments{{"A", "a #b"}}},
      {"A=#x\nB=a#b\nC= #x\nD=a\t#c",
       Assignments{{"A", "#x"}, {"B", "a#b"}, {"C", "#x"}, {"D", "a"}}},
      {"A=a\xC2\xA0#c\nB=a\xC2\x85", Assignments{{"A", "a"}, {"B", "a"}}},
      // Bytes that are not UTF-8 become U+FFFD, which is no blank.
      {"A=a\xA0#c\nB=\xFF"
       "b\xC3\nC=\xC3\xA9",
       Assignments{{"A", "a\xEF\xBF\xBD#c"},
                   {"B",
                    "\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"},
                   {"C", "\xC3\xA9"}}},
      {R"(A=a\nb\ 'c' "d")", Assignments{{"A", R"(a\nb\ 'c' "d")"}}},
  });
}

TEST(DotenvParse, QuotedValues) {
  expectCases({
      {R"(A='a\nb $B "c"')", Assignments{{"A", R"(a\nb $B "c")"}}},
      {R"(A="a\nb\tc\rd")", Assignments{{"A", "a\nbtc\rd"}}},
      // A pair is taken once: a doubled backslash before n is one backslash and the letter.
      {R"(A="a\\nb\a\\c\"d")", Assignments{{"A", R"(a\nba\c"d)"}}},
      {"A=\"1\n2\"\nB='3\n\n4'", Assignments{{"A", "1\n2"}, {"B", "3\n\n4"}}},
      {R"(A='it\'s')", Assignments{{"A", R"(it\'s)"}}},
      // Quotes of the value's kind at the end of the text between are removed, even escaped ones.
      {R"(A="x\"")", Assignments{{"A", R"(x\)"}}},
      {R"(A="say \"hi\"")", Assignments{{"A", R"(say "hi\)"}}},
      {R"(A='x\'')", Assignments{{"A", R"(x\)"}}},
      {R"(A="" B='')", Assignments{{"A", ""}, {"B", ""}}},
      {"A=\"abc", kSyntaxError},
      {"A='abc\n", kSyntaxError},
      {R"(A="x\")", kSyntaxError},
      // What follows a closing quote is read as further statements.
      {"A=\"1\" B='2' # c\nC=3", Assignments{{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"A=\"1\"B=2 #c", Assignments{{"A", "1"}, {"B", "2"}}},
      {"A=\"1\" x\nB=2", kSyntaxError},
      {"A=\"1\" x", Assignments{{"A", "1"}}},
      {"A='1' -", kSyntaxError},
      {"A=\"x\"\"", kSyntaxError},
  });
}

TEST(DotenvParse, References) {
  expectCases({
      {"A=1\nB=$A-${A}-$A}-${A x\nC=\"$A\"\nD='$A'",
       Assignments{{"A", "1"}, {"B", "1-1-1-1 x"}, {"C", "1"}, {"D", "$A"}}},
      // Only earlier statements of the file count, never the environment.
      {"B=$A|$PATH|${HOME}\nA=1", Assignments{{"B", "||"}, {"A", "1"}}},
      {"A=x\nA=${A}y", Assignments{{"A", "xy"}}},
      // A backslash keeps a dollar sign literal; a substituted text is not scanned again.
      {"A=\\$B\nB=2\nC=$A\nD=\\\\$B",
       Assignments{{"A", "$B"}, {"B", "2"}, {"C", "$B"}, {"D", "\\$B"}}},
      // The escape steps come first: "$\A" is a reference by then.
      {"A=1\nB=\"\\$A \\\\$A $\\A\"", Assignments{{"A", "1"}, {"B", "$A $A 1"}}},
      {"a=1\nB=$a ${a} $ ${} $$ x$", Assignments{{"a", "1"}, {"B", "$a ${a} $ ${} $$ x$"}}},
      // The longest name is taken.
      {"A=1\nA_=2\nB=$A_x $A.x", Assignments{{"A", "1"}, {"A_", "2"}, {"B", "2x 1.x"}}},
      // A password with a dollar sign: changed unless in apostrophes or escaped.
      {"P=pa$Sw0rd\nQ='pa$Sw0rd'\nR=\"pa\\$Sw0rd\"\nS=pa$sw0rd",
       Assignments{{"P", "paw0rd"}, {"Q", "pa$Sw0rd"}, {"R", "pa$Sw0rd"}, {"S", "pa$sw0rd"}}},
      // A parenthesis after the dollar sign opens a reference like a brace.
      {"A=1\nB=$(A)\nC=\"$({A}\"\nD=$(x",
       Assignments{{"A", "1"}, {"B", "1)"}, {"C", "1"}, {"D", "$(x"}}},
  });
}

TEST(DotenvParse, AnyFaultRejectsTheWholeFile) {
  std::string text;
  for (int i = 1; i <= 9; ++i) text += "V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  expectCases({{text, Assignments{{"V1", "1"},
                                  {"V2", "2"},
                                  {"V3", "3"},
                                  {"V4", "4"},
                                  {"V5", "5"},
                                  {"V6", "6"},
                                  {"V7", "7"},
                                  {"V8", "8"},
                                  {"V9", "9"}}},
               {text + "V10 oops\nV11=11\n", kSyntaxError}});
}

class DotenvApply : public testenv::InTempDir {
 protected:
  void TearDown() override {
    for (const char* n : kNames) ::unsetenv(n);
    InTempDir::TearDown();
  }
  static constexpr const char* kNames[] = {"DOTENV_T_FRESH", "DOTENV_T_EMPTY", "DOTENV_T_HELD",
                                           "DOTENV_T_REF", "DOTENV_T_NUL"};
};

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST_F(DotenvApply, FileNeverOverridesTheEnvironmentEvenAnEmptyVariable) {
  ::unsetenv("DOTENV_T_FRESH");
  ::unsetenv("DOTENV_T_REF");
  ::unsetenv("DOTENV_T_NUL");
  ::setenv("DOTENV_T_EMPTY", "", 1);
  ::setenv("DOTENV_T_HELD", "env", 1);
  writeEnvFile(
      "DOTENV_T_FRESH=file\n"
      "DOTENV_T_EMPTY=file\n"
      "DOTENV_T_HELD=file\n"
      "=no name\n"
      "DOTENV_T_NUL=\"a\0b\"\n"
      "DOTENV_T_REF=${DOTENV_T_HELD}\n"s);
  testenv::LogCapture log;
  dotenv::apply();

  EXPECT_EQ(envValue("DOTENV_T_FRESH"), "file");
  EXPECT_EQ(envValue("DOTENV_T_EMPTY"), "");
  EXPECT_EQ(envValue("DOTENV_T_HELD"), "env");
  // The reference takes the file's own value, not the environment's that won.
  EXPECT_EQ(envValue("DOTENV_T_REF"), "file");
  // The environment cannot hold a NUL byte: that assignment is skipped, the others are made.
  EXPECT_EQ(envValue("DOTENV_T_NUL"), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DotenvApply, FaultyOrUnreadableFileChangesNothing) {
  ::unsetenv("DOTENV_T_FRESH");
  ::setenv("DOTENV_T_HELD", "env", 1);
  testenv::LogCapture log;

  writeEnvFile("DOTENV_T_FRESH=file\nDOTENV_T_HELD=file\nbroken line\n");
  dotenv::apply();
  EXPECT_EQ(envValue("DOTENV_T_FRESH"), std::nullopt);

  fs::remove(dir_ / ".env");
  fs::create_directory(dir_ / ".env");  // opens, but cannot be read
  dotenv::apply();
  EXPECT_EQ(envValue("DOTENV_T_FRESH"), std::nullopt);

  fs::remove(dir_ / ".env");
  dotenv::apply();
  EXPECT_EQ(envValue("DOTENV_T_FRESH"), std::nullopt);

  // Only ./.env counts, not a file of a similar name.
  std::ofstream(dir_ / "env") << "DOTENV_T_FRESH=file\n";
  std::ofstream(dir_ / ".env.local") << "DOTENV_T_FRESH=file\n";
  dotenv::apply();
  EXPECT_EQ(envValue("DOTENV_T_FRESH"), std::nullopt);

  EXPECT_EQ(envValue("DOTENV_T_HELD"), "env");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
