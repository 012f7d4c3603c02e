#include "agent/inventory/gatherers/file/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace morvex::inventory::gatherers::file {
namespace {

namespace fs = std::filesystem;

class FileGathererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file_gatherer_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& p : fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ec)) {
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Touch(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel)) << content;
  }
  void Files(const std::string& dir, int n, const std::string& ext = ".log") {
    for (int i = 0; i < n; ++i) Touch(dir + "/f" + std::to_string(i) + ext);
  }
  static std::string Filter(const std::string& path, const std::string& pattern, bool recursive,
                            const std::string& extra = "") {
    return "{\"Path\":\"" + path + "\",\"Pattern\":[\"" + pattern +
           "\"],\"Recursive\":" + (recursive ? "true" : "false") + extra + "}";
  }
  static Collected Gather(const std::vector<std::string>& filters) {
    model::Config c;
    c.Filters = "[";
    for (std::size_t i = 0; i < filters.size(); ++i) c.Filters += (i ? "," : "") + filters[i];
    c.Filters += "]";
    return getAllMeta(c);
  }
  static std::vector<std::string> Names(const Collected& c) {
    std::vector<std::string> out;
    if (c.records) {
      for (const auto& r : *c.records) out.push_back(r.Name);
    }
    return out;
  }
  std::string root_;
};

TEST_F(FileGathererTest, Limits) {
  Files("a", 300);
  Files("b", 200);
  Files("c", 201);
  Touch("deep/one/x.log");
  Touch("flat/x.log");
  struct Case {
    std::string name;
    std::vector<std::string> filters;
    std::optional<std::size_t> want;  // none: a limit error
    const base::Error* err = nullptr;
  } cases[] = {
      {"300 + 200", {Filter(P("a"), "*.log", false), Filter(P("b"), "*.log", true)}, 500},
      {"300 + 201",
       {Filter(P("a"), "*.log", false), Filter(P("c"), "*.log", false)},
       std::nullopt,
       &FileCountLimitError()},
      {"501 in one", {Filter(root_, "*", true)}, std::nullopt, &FileCountLimitError()},
      {"dir limit 0",
       {Filter(P("flat"), "*", true, ",\"DirScanLimit\":0")},
       std::nullopt,
       &DirScanLimitError()},
      {"dir limit 1, flat", {Filter(P("flat"), "*", true, ",\"DirScanLimit\":1")}, 1},
      {"dir limit 1, nested",
       {Filter(P("deep"), "*", true, ",\"DirScanLimit\":1")},
       std::nullopt,
       &DirScanLimitError()},
      {"dir limit null", {Filter(P("deep"), "*", true, ",\"DirScanLimit\":null")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got = Gather(c.filters);
    if (!c.want) {
      EXPECT_FALSE(got.records);
      ASSERT_TRUE(got.err);
      EXPECT_TRUE(got.err->Is(*c.err)) << got.err->Message();
      continue;
    }
    EXPECT_FALSE(got.err) << got.err->Message();
    ASSERT_TRUE(got.records);
    EXPECT_EQ(got.records->size(), *c.want);
  }
}

TEST_F(FileGathererTest, Selection) {
  Touch("logs/a.log");
  Touch("logs/b.txt");
  fs::create_directories(P("logs/dir.log"));
  Touch("logs/dir.log/inner.log");
  Touch("single.log", "12345");
  fs::create_directories(P("tree/target"));
  Touch("tree/target/hidden.log");
  fs::create_symlink(P("tree/target"), P("tree/link.log"));
  ASSERT_EQ(mkfifo(P("tree/pipe.log").c_str(), 0600), 0);
  setenv("HOME", root_.c_str(), 1);
  unsetenv("FILE_GATHERER_UNSET");
  struct Case {
    std::string name;
    std::vector<std::string> filters;
    std::vector<std::string> want;
  } cases[] = {
      {"pattern skips a directory", {Filter(P("logs"), "*.log", false)}, {"a.log"}},
      {"home", {Filter("$HOME/logs", "*.log", false)}, {"a.log"}},
      {"braces and unset",
       {Filter("${HOME}/${FILE_GATHERER_UNSET}logs", "*.txt", false)},
       {"b.txt"}},
      {"recursive", {Filter(P("logs"), "*.log", true)}, {"a.log", "inner.log"}},
      {"regular file, recursive", {Filter(P("single.log"), "*.log", true)}, {"single.log"}},
      {"regular file, flat", {Filter(P("single.log"), "*.log", false)}, {}},
      {"missing path", {Filter(P("nowhere"), "*", true)}, {}},
      {"duplicates keep first place",
       {Filter(P("logs"), "b.*", false), Filter(P("logs"), "*", false)},
       {"b.txt", "a.log"}},
      {"link to a directory and a fifo",
       {Filter(P("tree"), "*.log", true)},
       {"link.log", "pipe.log", "hidden.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got = Gather(c.filters);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(Names(got), c.want);
  }
  // The link's record: its own name, the directory's size, in the link's directory.
  Collected tree = Gather({Filter(P("tree"), "link.log", true)});
  ASSERT_TRUE(tree.records);
  ASSERT_EQ(tree.records->size(), 1u);
  EXPECT_EQ((*tree.records)[0].InstalledDir, P("tree"));
  struct stat target;
  ASSERT_EQ(stat(P("tree/target").c_str(), &target), 0);
  EXPECT_EQ((*tree.records)[0].Size, std::to_string(target.st_size));
  Collected single = Gather({Filter(P("single.log"), "*", true)});
  ASSERT_TRUE(single.records);
  EXPECT_EQ((*single.records)[0].Size, "5");
}

TEST_F(FileGathererTest, FiltersText) {
  model::Config c;
  c.Filters = "[]";
  Collected empty = getAllMeta(c);
  EXPECT_FALSE(empty.records);
  EXPECT_FALSE(empty.err);
  for (std::string bad : {"", "{}", "[{\"Path\":\"a\\\"b\"}]"}) {
    SCOPED_TRACE(bad);
    c.Filters = bad;
    EXPECT_TRUE(getAllMeta(c).err);
  }
  // Backslashes become slashes: a Windows-style path stays a path.
  Touch("w/x.log");
  c.Filters = "[{\"path\":\"" + P("w") + "\\\\\",\"pattern\":[\"*\"],\"recursive\":false}]";
  EXPECT_EQ(Names(getAllMeta(c)), std::vector<std::string>{"x.log"});
}

TEST_F(FileGathererTest, UnreadableSubdirectoryIsSkipped) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  Touch("t/a/one.log");
  Touch("t/b/two.log");
  Touch("t/c/three.log");
  ASSERT_EQ(chmod(P("t/b").c_str(), 0), 0);
  Collected got = Gather({Filter(P("t"), "*.log", true, ",\"DirScanLimit\":3")});
  EXPECT_FALSE(got.err);  // b is neither entered nor counted
  EXPECT_EQ(Names(got), (std::vector<std::string>{"one.log", "three.log"}));
}

TEST(FilePatternTest, ShellRules) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"*.log", "a.log", true},     {"*.log", "a.txt", false},     {"?.log", "ab.log", false},
      {"[a-c].txt", "b.txt", true}, {"[a-c].txt", "d.txt", false}, {"[^a]*", "abc", false},
      {"[^a]*", "bcd", true},       {"[!a]", "!", true},           {"[!a]", "b", false},
      {"\\*", "*", true},           {"\\*", "a", false},           {"[", "[", false},
      {"a\\", "a", false},          {"[]a]", "a", false},          {"[a-]", "a", false},
      {"[[:alpha:]]", "a", false},  {"*", ".hidden", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileMatchesAnyPattern({c.pattern}, c.name), c.match) << c.pattern << " " << c.name;
  }
  // A malformed pattern is skipped, the next one still counts.
  EXPECT_TRUE(fileMatchesAnyPattern({"[", "*.log"}, "x.log"));
}

TEST(FileExpandTest, References) {
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "A") return std::string("alpha");
    if (name == "B_2") return std::string("beta");
    return std::nullopt;
  };
  std::pair<std::string, std::string> cases[] = {
      {"/x/$A/y", "/x/alpha/y"}, {"${A}${B_2}", "alphabeta"},
      {"$NONE/z", "/z"},         {"cost$", "cost$"},
      {"a$-b", "a$-b"},          {"${A", "${A"},
      {"$A.log", "alpha.log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expand(in, lookup), want) << in;
}

TEST(FileTimeTest, LocalZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalRfc3339(86400), "1970-01-02T00:00:00Z");
  setenv("TZ", "XST-5:30", 1);
  tzset();
  EXPECT_EQ(LocalRfc3339(0), "1970-01-01T05:30:00+05:30");
  setenv("TZ", "YST3", 1);
  tzset();
  EXPECT_EQ(LocalRfc3339(0), "1969-12-31T21:00:00-03:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(FileGathererTest, RunItem) {
  Touch("r/a.log");
  T gatherer;
  EXPECT_EQ(gatherer.Name(), "VYQ:File");
  model::Config c;
  c.Filters = "[" + Filter(P("r"), "*.log", false) + "]";
  RunResult r = gatherer.Run(c);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].Name, "VYQ:File");
  EXPECT_EQ(r.items[0].SchemaVersion, "1.0");
  EXPECT_EQ(r.items[0].CaptureTime.back(), 'Z');
  ASSERT_EQ(r.items[0].Content.items.size(), 1u);
  EXPECT_EQ(r.items[0].Content.items[0].members.size(), 12u);  // every field written
}

}  // namespace
}  // namespace morvex::inventory::gatherers::file
