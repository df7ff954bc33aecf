/*
 * Tests how files attached to an ask are checked, saved, described, viewed and copied into an app,
 * using real temporary folders. An attachment arrives as a name, a type and base64 data;
 * checkAttachments looks at the list, saveAttachments decodes it into `_attached/` under a given
 * folder, and the later calls work from the saved names alone. withAttachments ties saving, the
 * note, the view tool and the clean-up together for sessions that are not app builds. The document
 * converter is set globally through setOfficeAsText, so the fixture clears it before and after a
 * test.
 */
#include "hub/builder/attachments.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/json.h"
#include "test_support.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Encodes the bytes itself, so a test passes plain content: the default "x" becomes "eA==". Tests
// that need malformed or exactly sized data build an Attachment directly instead.
Attachment file(std::string name, std::string mime, std::string bytes = "x") {
  return {std::move(name), std::move(mime), base::base64Encode(bytes)};
}

// The whole answer of a refused call. Comparing with == also fails on an extra key, so a refusal
// that carried picture data would be noticed.
json refused(const std::string& text) { return json{{"ok", false}, {"text", text}}; }

std::string typeRefusal(const std::string& name) {
  return name +
         ": pictures (JPEG, PNG, WebP, GIF), text files, PDFs, and Excel, Word or PowerPoint files "
         "(.xlsx, .docx, .pptx) only";
}

class Attachments : public ::testing::Test {
 protected:
  void SetUp() override { setOfficeAsText({}); }
  // The converter set in DocumentsAreSavedAsTheirText captures a local vector by reference.
  // Clearing it here keeps a later test from calling into a vector that is gone.
  void TearDown() override { setOfficeAsText({}); }

  std::string attached(const std::string& name) const { return tmp.path() + "/_attached/" + name; }

  TempDir tmp;
};

TEST_F(Attachments, TheCheckRefusesTooManyTheWrongTypeAndTooLarge) {
  struct Case {
    const char* name;
    std::vector<Attachment> list;
    std::string error;  // empty: accepted
  };
  // These files would pass one by one, so the refusal of nine can come only from the count. Eight
  // is the largest list accepted.
  std::vector<Attachment> nine(9, file("a.png", "image/png"));
  std::vector<Attachment> eight(8, file("a.png", "image/png"));
  // Four base64 characters hold three bytes: 5,592,404 / 4 * 3 = 4,194,303, one below 4 MiB
  // (4,194,304). The next whole group gives 4,194,306, so these two are the closest unpadded sizes
  // on either side of the limit.
  Attachment justFits{"big.png", "image/png", std::string(5'592'404, 'A')};  // 4,194,303 bytes
  Attachment tooBig{"big.png", "image/png", std::string(5'592'408, 'A')};    // 4,194,306 bytes
  // The last case pairs a file that is too large with one of a wrong type. The error names
  // big.png, so files are judged in list order; checking the types of the whole list first would
  // name x.heic.
  const Case cases[] = {
      {"nine of any type", nine, "at most 8 files with one ask"},
      {"eight", eight, ""},
      {"a heic photo", {file("IMG_1.heic", "image/heic")}, typeRefusal("IMG_1.heic")},
      {"no type", {file("notes", "")}, typeRefusal("notes")},
      {"every accepted type",
       {file("a", "image/jpeg"), file("b", "image/webp"), file("c", "image/gif"),
        file("d", "text/csv"), file("e", "text/markdown"), file("f", "text/tab-separated-values"),
        file("g", "application/json"), file("h", "application/pdf")},
       ""},
      {"office files",
       {file("a", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
        file("b", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
        file("c", "application/vnd.openxmlformats-officedocument.presentationml.presentation")},
       ""},
      {"just under 4 MiB", {justFits}, ""},
      {"just over 4 MiB", {tooBig}, "big.png is too large (4 MB at most)"},
      {"the first failure wins", {tooBig, file("x.heic", "image/heic")},
       "big.png is too large (4 MB at most)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkAttachments(c.list);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(st.error().is(base::ErrorKind::badRequest));
    }
  }
}

TEST_F(Attachments, SavedNamesAreSafeKeepTheirTypeAndNeverRepeat) {
  struct Case {
    const char* name;
    std::vector<Attachment> list;
    std::vector<std::string> saved;
  };
  // The type decides a JPEG's extension: photo.png sent as image/jpeg becomes photo.jpg, while
  // .jpeg and .JPG stay. This matters because viewing later tells a picture by its extension. A
  // repeated name counts up from 2 past names already taken: with a-2.png and a.png saved, another
  // a.png becomes a-3.png. A name with no usable characters becomes "file-" and a number, here 2
  // for the second file.
  const Case cases[] = {
      {"folder part dropped, runs become one dash",
       {file("../My Photo (1).JPG", "image/jpeg")},
       {"My-Photo-1-.JPG"}},
      {"a Windows path", {file("C:\\Users\\ana\\plan.png", "image/png")}, {"plan.png"}},
      {"a JPEG without its extension", {file("scan", "image/jpeg")}, {"scan.jpg"}},
      {"a JPEG named otherwise", {file("photo.png", "image/jpeg")}, {"photo.jpg"}},
      {"a JPEG named .jpeg", {file("photo.jpeg", "image/jpeg")}, {"photo.jpeg"}},
      {"nothing left", {file("a.txt", "text/plain"), file("!!!", "text/plain")}, {"a.txt", "file-2"}},
      {"dots and dashes off the ends", {file("..-x-.", "text/plain")}, {"x"}},
      {"the same name twice", {file("a.png", "image/png"), file("a.png", "image/png")}, {"a.png", "a-2.png"}},
      {"three times, no extension",
       {file("notes", "text/plain"), file("notes", "text/plain"), file("notes", "text/plain")},
       {"notes", "notes-2", "notes-3"}},
      {"a name that is taken by a numbered one",
       {file("a-2.png", "image/png"), file("a.png", "image/png"), file("a.png", "image/png")},
       {"a-2.png", "a.png", "a-3.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that a file left by one case, such as a.png, cannot satisfy the
    // existence check of another.
    TempDir dir;
    auto names = saveAttachments(dir.path(), c.list);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    EXPECT_EQ(*names, c.saved);
    for (const std::string& n : *names) EXPECT_TRUE(fs::is_regular_file(dir.path() + "/_attached/" + n)) << n;
  }
}

TEST_F(Attachments, SavingWritesTheDecodedBytesAndMakesNothingForNoFiles) {
  auto none = saveAttachments(tmp.path(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // An empty list must not even make the folder, so an ask without files leaves no trace in the
  // app.
  EXPECT_FALSE(fs::exists(tmp.path() + "/_attached"));

  // The length is given because the literal holds a zero byte; without it the string would end
  // after 8 bytes and the test would miss a save that stops at a zero.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  auto names = saveAttachments(tmp.path(), {file("logo.png", "image/png", bytes)});
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(readAll(attached("logo.png")), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(attached("logo.png").c_str(), &st), 0);
  // The write bits of group and others are cleared on both sides, so 0664 passes as 0644 does
  // whatever the umask made of them. A file with an execute bit, or one that others cannot read,
  // still fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(Attachments, DataThatIsNotStandardBase64StopsTheSave) {
  // The last case is two complete encodings joined, "a" and then "abc". A lenient decoder would
  // take some of these and save altered bytes without a word.
  const std::pair<const char*, std::string> cases[] = {
      {"a character outside the alphabet", "ab*d"},
      {"the URL alphabet", "ab-_"},
      {"missing padding", "YWI"},
      {"padding in the middle", "YQ==YWJj"},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The good file comes first to show that files are written one at a time and that a failure
    // does not take back earlier ones. Whoever calls saveAttachments directly has to remove the
    // folder; withAttachments does so itself.
    auto r = saveAttachments(dir.path(), {file("ok.txt", "text/plain"), {"bad.txt", "text/plain", data}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("bad.txt: illegal base64 data at input byte "))
        << r.error().message();
    EXPECT_TRUE(fs::exists(dir.path() + "/_attached/ok.txt")) << "what was written stays for the clean-up";
  }
}

TEST_F(Attachments, DocumentsAreSavedAsTheirText) {
  std::vector<std::string> asked;
  // The fake converter records what it was given: the decoded bytes and the extension with its
  // dot. It answers with the text and the extension to add, or with an error that the save passes
  // on behind the file's name.
  setOfficeAsText([&](std::string_view content, std::string_view ext) -> base::Result<OfficeText> {
    asked.push_back(std::string(ext) + " " + std::string(content));
    if (content == "broken") return base::fail(std::string("it does not read as a Word file"));
    return OfficeText{"text of " + std::string(content), ext == ".xlsx" ? ".csv" : ".txt"};
  });
  auto names = saveAttachments(
      tmp.path(),
      {file("report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "w"),
       file("sums.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "s"),
       file("plan.pdf", "application/pdf", "p")});
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // The new extension is added to the full name and does not replace the old one, so the name
  // still shows what kind of document it was.
  EXPECT_EQ(*names, (std::vector<std::string>{"report.docx.txt", "sums.xlsx.csv", "plan.pdf.txt"}));
  EXPECT_EQ(readAll(attached("report.docx.txt")), "text of w");
  EXPECT_EQ(asked, (std::vector<std::string>{".docx w", ".xlsx s", ".pdf p"}));

  TempDir other;
  auto bad = saveAttachments(other.path(), {file("x.docx",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "broken")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "x.docx: it does not read as a Word file");
}

TEST_F(Attachments, TheNoteListsTheFilesAndExplainsSketchesOnlyForPictures) {
  // The note is appended straight to the prompt, so it brings its own blank line, and with no
  // files it must be empty to leave the prompt as it was.
  EXPECT_EQ(attachNote({}), "");
  std::string text = attachNote({"notes.txt", "data.csv"});
  EXPECT_EQ(text,
            "\n\nThe person attached 2 file(s) to this ask: notes.txt, data.csv. Look at each with "
            "view_attachment before you start (a picture comes back as an image: a sketch, a form, "
            "a screenshot of what they want). They are here for this build only. To use a picture "
            "in the app itself (a logo, a background), copy it in with keep_attachment.");
  // Reuses the tail of the first note, from the end of its file list on. One picture name in the
  // list therefore changes nothing but the sketch note added at the end.
  EXPECT_EQ(attachNote({"notes.txt", "sketch.jpg"}),
            "\n\nThe person attached 2 file(s) to this ask: notes.txt, sketch.jpg" +
                text.substr(text.find(". Look at each")) + kSketchNote);
  EXPECT_TRUE(std::string(kSketchNote).starts_with("\n\nSketches and mark-ups. "));
}

TEST_F(Attachments, PictureTypesComeFromTheExtension) {
  // Only the last extension of the last path part counts, in either letter case and with either
  // slash. "png" has no dot, and in "a.png/x" the file is x, so both give an empty type.
  const std::pair<const char*, const char*> cases[] = {
      {"a.GIF", "image/gif"},   {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"},
      {"a.png", "image/png"},   {"a.webp", "image/webp"}, {"a.heic", ""},
      {"png", ""},              {"a.png/x", ""},         {"a.png\\x", ""},
      {"report.docx.txt", ""},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(pictureMime(name), mime) << name;
}

TEST_F(Attachments, ViewingGivesAPictureOrTheText) {
  fs::create_directories(tmp.path() + "/_attached");
  // The content is not a real PNG, yet it is answered as one: the extension decides, not the
  // bytes.
  writeAll(attached("logo.png"), std::string(2100, 'p'));
  writeAll(attached("notes.txt"), "hello");
  // One character over the limit, so the cut removes a single "a" and adds the marker line.
  writeAll(attached("long.txt"), std::string(120001, 'a'));

  json pic = viewAttachment(tmp.path(), "logo.png");
  EXPECT_EQ(pic, (json{{"ok", true},
                       {"text", "logo.png, a picture (2 KB):"},
                       {"image_b64", base::base64Encode(std::string(2100, 'p'))},
                       {"image_mime", "image/png"}}));
  EXPECT_EQ(viewAttachment(tmp.path(), "notes.txt"), (json{{"ok", true}, {"text", "hello"}}));
  EXPECT_EQ(viewAttachment(tmp.path(), "long.txt")["text"], std::string(120000, 'a') + "\n… (cut)");
  EXPECT_EQ(viewAttachment(tmp.path(), "gone.txt"), refused("no attached file gone.txt"));
  // These are refused by their form, before any question of whether a file exists, which is why
  // the text differs from the one for gone.txt.
  for (const char* bad : {"../x", "", ".", "..", "sub/x", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(viewAttachment(tmp.path(), bad),
              refused("the name of an attached file, as the ask lists it"));
  }
}

class KeepAttachment : public Attachments {
 protected:
  void SetUp() override {
    // The base set-up has to be called by hand, as this override would otherwise leave the
    // converter uncleared.
    Attachments::SetUp();
    app = tmp.path() + "/notes";
    fs::create_directories(app + "/_attached");
    writeAll(app + "/_attached/logo.png", "LOGO");
    writeAll(app + "/plugin.json", "{}");
  }
  std::string app;
};

TEST_F(KeepAttachment, CopiesIntoTheAppAndMakesTheFolder) {
  EXPECT_EQ(keepAttachment(app, "logo.png", "images/logo.png"),
            (json{{"ok", true}, {"text", "copied logo.png to images/logo.png"}}));
  EXPECT_EQ(readAll(app + "/images/logo.png"), "LOGO");
  // A leading slash means the top of the app's folder, not the root of the file system.
  EXPECT_EQ(keepAttachment(app, "logo.png", "/top.png")["ok"], true);
  EXPECT_EQ(readAll(app + "/top.png"), "LOGO");
  EXPECT_EQ(keepAttachment(app, "none.png", "a.png"), refused("no attached file none.png"));
  // Seen from `_attached/`, this name leads to the plugin.json that SetUp wrote. The file exists,
  // so the refusal comes from the rule on names and not from a missing file.
  EXPECT_EQ(keepAttachment(app, "../plugin.json", "a.png"),
            refused("the name of an attached file, as the ask lists it"));
}

// A copy over the app's manifest is held to what a write of it is: the app
// would stop opening on anything but a JSON object.
TEST_F(KeepAttachment, AManifestThatWouldNotOpenIsNotCopiedOverPluginJSON) {
  writeAll(app + "/plugin.json", "{\"name\":\"Notes\"}");
  struct Case {
    const char* name;
    const char* content;
    const char* refusal;  // the start of the refusal; none: copied
  } cases[] = {
      {"logo.png", "LOGO", "not saved: plugin.json would not be valid JSON ("},
      {"list.json", "[1]", "not saved: plugin.json would not be valid JSON ("},
      {"null.json", "null", "not saved: plugin.json must be a JSON object. The file is unchanged"},
      {"good.json", "{\"name\":\"Notes 2\"}", nullptr},
  };
  // What plugin.json should hold after each case. It moves on only when a copy succeeds, so a
  // refused copy that touched the file is caught.
  std::string now = "{\"name\":\"Notes\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(app + "/_attached/" + c.name, c.content);
    json r = keepAttachment(app, c.name, "plugin.json");
    if (c.refusal) {
      EXPECT_EQ(r["ok"], false);
      EXPECT_TRUE(r["text"].get<std::string>().starts_with(c.refusal)) << r["text"];
    } else {
      EXPECT_EQ(r, (json{{"ok", true}, {"text", std::string("copied ") + c.name + " to plugin.json"}}));
      now = c.content;
    }
    EXPECT_EQ(readAll(app + "/plugin.json"), now);
  }
}

TEST_F(KeepAttachment, RefusesTheAppFolderItselfAttachedAndPathsThatLeadOut) {
  fs::create_directories(tmp.path() + "/outside");
  fs::create_symlink(tmp.path() + "/outside", app + "/out");
  // The target does not exist, so the link dangles. A check that only asks whether the path exists
  // would see nothing there, and the copy would then create the file outside the app.
  fs::create_symlink(tmp.path() + "/outside/evil.png", app + "/evil.png");
  fs::create_symlink(app + "/_attached", app + "/pics");
  // The plain paths are judged after "." and ".." are worked out: "a/../../x.png" ends one level
  // above the app although there is no folder "a", and "./_attached/x.png" ends in the
  // attachments. The links need resolving on disk as well.
  const char* refusedPaths[] = {
      "_attached/logo.png", "_attached", ".", "", "/", "../x.png", "a/../../x.png",
      "out/logo.png",  // a link inside the app to a folder outside it
      "evil.png",      // a link in place of the file, leading outside
      "pics/copy.png", // a link into _attached
      "./_attached/x.png",
  };
  for (const char* path : refusedPaths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(keepAttachment(app, "logo.png", path),
              refused(std::string("a path inside the app's folder, please (not under _attached/): ") + path));
  }
  // The refusal text alone would not show a copy made before the refusal, so both places the links
  // lead to are checked for new files.
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/outside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(app + "/_attached"), fs::directory_iterator()), 1);
}

TEST_F(Attachments, OtherSessionsGetTheViewToolANoteAndACleanUp) {
  std::vector<std::string> passed;
  core::LocalTools next = [&](const std::string& name, const json&) {
    passed.push_back(name);
    return json{{"ok", true}, {"text", "next"}};
  };
  json tools = json::array({json{{"name", "read_space"}}});

  auto none = withAttachments(tmp.path(), {}, tools, next);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->tools, tools);
  EXPECT_EQ(none->note, "");
  // The clean-up can be called even when nothing was attached, so callers need no special case.
  none->cleanup();

  auto with = withAttachments(tmp.path() + "/session", {file("a.png", "image/png", "A")}, tools, next);
  ASSERT_TRUE(with.has_value()) << with.error().message();
  EXPECT_EQ(with->tools, json::array({json{{"name", "read_space"}}, viewAttachmentTool()}));
  // This note differs from attachNote's: it speaks of answering instead of building and does not
  // mention keep_attachment, which is not among the tools given here.
  EXPECT_EQ(with->note,
            "\n\nThe person attached 1 file(s) to this ask: a.png. Look at each with view_attachment "
            "before you answer (a picture comes back as an image). They are here for this ask only." +
                std::string(kSketchNote));
  EXPECT_EQ(with->run("view_attachment", json{{"name", "a.png"}})["image_b64"], base::base64Encode("A"));
  // Arguments come from the agent and may have the wrong type; a number as the name gets the
  // ordinary refusal.
  EXPECT_EQ(with->run("view_attachment", json{{"name", 3}}),
            refused("the name of an attached file, as the ask lists it"));
  EXPECT_EQ(with->run("read_space", json::object())["text"], "next");
  // The two view_attachment calls were answered by the wrapper and did not reach the session's own
  // tools; other names are passed on.
  EXPECT_EQ(passed, (std::vector<std::string>{"read_space"}));
  with->cleanup();
  EXPECT_FALSE(fs::exists(tmp.path() + "/session/_attached"));

  // a.txt is written before b.txt fails to decode, so the folder did exist and had to be removed
  // again.
  auto failed = withAttachments(tmp.path(), {file("a.txt", "text/plain"), {"b.txt", "text/plain", "**"}},
                                tools, next);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(fs::exists(tmp.path() + "/_attached")) << "a failed save leaves nothing behind";
}

TEST_F(Attachments, TheAskReadsItsAttachmentsLeniently) {
  // Reading drops nothing: fields of a wrong type, and an entry that is no object, become empty
  // strings, so the count and the order stay. The refusal is left to checkAttachments, which turns
  // down an empty type. The data stays encoded at this point.
  json list = json::array({json{{"name", "a.png"}, {"mime", "image/png"}, {"data", "QQ=="}},
                           json{{"name", 5}, {"mime", nullptr}}, "junk"});
  auto got = attachmentsFromJSON(list);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a.png");
  EXPECT_EQ(got[0].data, "QQ==");
  EXPECT_EQ(got[1].name, "");
  EXPECT_EQ(got[1].mime, "");
  EXPECT_EQ(got[2].mime, "");
  EXPECT_TRUE(attachmentsFromJSON(json::object()).empty());
}

}  // namespace
}  // namespace tessary::builder
