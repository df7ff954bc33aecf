// Which files a deploy sends and how they are packed: the source folder,
// the pinned components always, data never, and sums of the very bytes
// that went into the archive.
#include "hub/services/deploy_files.h"

#include <sys/stat.h>

#include "base/sys/digest.h"
#include "base/sys/unpack.h"
#include "hub/apphost/app.h"
#include "services_fixture.h"

namespace tessary::services {
namespace {

using testing::readAll;
using testing::writeAll;

class DeployFilesTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    addApp(mine(), "notes", R"({"name":"Notes"})",
           {{"index.html", "<p>n</p>"},
            {"main.py", "print(1)\n"},
            {"data/kv.json", "{}"},
            {"_attached/a.png", "png"},
            {"__pycache__/m.pyc", "pyc"},
            {"web/node_modules/x.js", "x"},
            {"web/app.js", "app"},
            {"web/data/keep.txt", "web data"},
            {"_components/lib/x.py", "pinned"}});
    auto a = apphost::app(desk->dirs(), "notes");
    ASSERT_TRUE(a.has_value());
    app = *a;
  }
  apphost::App app;
};

TEST_F(DeployFilesTest, WhichFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string from;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everything",
       {},
       "",
       {"_components/lib/x.py", "index.html", "main.py", "plugin.json", "web/app.js", "web/data/keep.txt"}},
      {"listed", {"main.py"}, "", {"main.py", "_components/lib/x.py"}},
      {"listed component once", {"_components/lib/x.py", "main.py"}, "", {"_components/lib/x.py", "main.py"}},
      {"from wins over files", {"x"}, "web", {"app.js", "_components/lib/x.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deployRecord r;
    r.app = "notes";
    r.files = c.files;
    r.from = c.from;
    EXPECT_EQ(filesOf(*desk, app, r), c.want);
  }
}

TEST_F(DeployFilesTest, ComponentsOfASubFolderComeFromTheApp) {
  deployRecord r;
  r.from = "web";
  auto comp = deploySource(app, "_components/lib/x.py", r);
  ASSERT_TRUE(comp.has_value());
  EXPECT_EQ(readAll(*comp), "pinned");
  auto own = deploySource(app, "app.js", r);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, app.dir + "/web/app.js");
  ASSERT_EQ(::symlink("/etc", (app.dir + "/web/out").c_str()), 0);
  EXPECT_FALSE(deploySource(app, "out/passwd", r).has_value());
}

TEST_F(DeployFilesTest, PacksWhatItSums) {
  ASSERT_EQ(::chmod((app.dir + "/main.py").c_str(), 0750), 0);
  deployRecord r;
  auto files = filesOf(*desk, app, r);
  auto packed = tarFrom([&](const std::string& rel) { return deploySource(app, rel, r); }, files);
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  EXPECT_EQ(packed->sums.size(), files.size());
  EXPECT_EQ(packed->sums["main.py"], base::sha256Hex("print(1)\n"));
  EXPECT_EQ(packed->sums["main.py"], sumOfFile(app.dir + "/main.py"));

  writeAll(tmp.file("deploy.tar.gz"), packed->archive);
  ASSERT_TRUE(base::unpack(tmp.file("deploy.tar.gz"), tmp.file("out"), {}).has_value());
  EXPECT_EQ(readAll(tmp.file("out/web/app.js")), "app");
  EXPECT_EQ(readAll(tmp.file("out/_components/lib/x.py")), "pinned");
  EXPECT_EQ(testing::modeOf(tmp.file("out/main.py")), 0755u);
  EXPECT_EQ(testing::modeOf(tmp.file("out/index.html")), 0644u);
  EXPECT_FALSE(base::fileExists(tmp.file("out/data/kv.json")));
}

TEST_F(DeployFilesTest, AnUnreadableFileEndsPacking) {
  deployRecord r;
  r.files = {"main.py", "gone.py"};
  auto packed = tarFrom([&](const std::string& rel) { return deploySource(app, rel, r); }, r.files);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().message().rfind("gone.py: ", 0), 0u) << packed.error().message();
  EXPECT_EQ(sumOfFile(app.dir + "/gone.py"), "");
  ASSERT_EQ(::mkfifo((app.dir + "/pipe").c_str(), 0644), 0);
  r.files = {"pipe"};
  packed = tarFrom([&](const std::string& rel) { return deploySource(app, rel, r); }, r.files);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().message(), "pipe: not a regular file");
}

TEST(SelfProof, Patterns) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {".*x", ".*x"},
      {"python app.py", "[p]ython app.py"},
      {"node server.js", "[n]ode server.js"},
      {"(a|b)", "(a|b)"},
      {"^x", "^x"},
      {"\\d", "\\d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(selfProof(in), want) << in;
}

}  // namespace
}  // namespace tessary::services
