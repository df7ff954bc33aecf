// Production marks: which commands read only, which mark a machine or a
// command reaches (also through another alias of the same host), and the
// one-step plan that asks the person before anything else runs there.
#include "hub/machines/prod_marks.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "base/sys/log.h"
#include "hub/core/command.h"
#include "prod_test_support.h"

namespace tessary::machines {
namespace {

// The rows are judged as text and none is run. Verdicts turn on options and operands, not just on
// the program: "sort -n -k2 f" reads, while "sort -no f g" does not, because the o inside the
// cluster names an output file. Likewise "uniq -c f" has one operand, but the second operand of
// "uniq a b" is the file it writes.
TEST(ReadsOnly, TableOfCommands) {
  struct Row {
    const char* command;
    // True means the command may be taken as reading only. False is wider than "it writes": it
    // also covers what is not recognised as reading, such as "git remote show origin", so a false
    // row is no proof that the command changes something.
    bool reads;
  };
  // A few rows need the words counted the way the program counts them. In "xxd -c 8 in out" the 8
  // belongs to -c, which leaves two operands, and the second is written. In " ; ;  " there is no
  // command at all, and that counts as reading. "env" alone prints, while "env X=1" is expected to
  // be refused.
  const Row rows[] = {
      {"git status", true},
      {"systemctl --user status x", true},
      {"ls | grep a 2>&1", true},
      {"tail -n 5 f >/dev/null", true},
      {"docker ps", true},
      {"crontab -l", true},
      {" ; ;  ", true},
      {"sed -n '1,5p' f", true},
      {"sed 's/a/b/g' f", true},
      {"sed -n '/x/,/y/p' f", true},
      {"sort -n -k2 f", true},
      {"uniq -c f", true},
      {"xxd -l 16 f", true},
      {"date +%s", true},
      {"hostname -s", true},
      {"git branch -a", true},
      {"git remote -v", true},
      {"git log --oneline -5", true},
      {"journalctl --user -n 50", true},
      {"git push", false},
      {"systemctl restart x", false},
      {"systemctl --user", false},
      {"systemctl --user restart x", false},
      {"crontab -e", false},
      {"sed -i s/a/b/ f", false},
      {"sed -ni p f", false},
      {"sed '1e id' f", false},
      {"sed 's/a/id/e' f", false},
      {"sed 's|a|b|w /tmp/x' f", false},
      {"sed -n 'w /etc/x' f", false},
      {"sed -n '$W out' f", false},
      {"sed -e p -e 'e date' f", false},
      {"sort -o f g", false},
      {"sort -no f g", false},
      {"sort --output=f g", false},
      {"uniq a b", false},
      {"xxd -c 8 in out", false},
      {"tree -o out.txt", false},
      {"git branch -D old", false},
      {"git branch -m a b", false},
      {"git remote add x url", false},
      {"git remote set-url origin u", false},
      {"git log --output=x", false},
      {"git diff --output x", false},
      {"date -s 12:00", false},
      {"date --set=tomorrow", false},
      {"hostname newname", false},
      {"journalctl --vacuum-time=1s", false},
      {"journalctl --rotate", false},
      {"journalctl --flush", false},
      {"find . -delete", false},
      {"find . -exec rm {} ;", false},
      {"env X=1", false},
      {"env", true},
      {"ls > f", false},
      {"$(id)", false},
      {"ls `id`", false},
      {"A=1 ls", false},
      {"awk '{system(\"id\")}' f", false},
      {"rm -rf /tmp/x", false},
      {"ls && rm f", false},
      // Long options by any start of their name, as GNU programs take them.
      {"sed --i s/a/b/ f", false},
      {"sed --in-pl=.bak s/a/b/ f", false},
      {"sort --o=f g", false},
      {"date --se 12:00", false},
      {"date --s=12:00", false},
      {"journalctl --rot", false},
      {"journalctl --flu", false},
      {"journalctl --vac=1s", false},
      {"journalctl --vacuum-s=1G", false},
      {"git log --outp=x", false},
      // Programs from somewhere this test cannot see.
      {"awk 'BEGIN { system (\"id\") }'", false},
      {"awk 'BEGIN{system\t(\"id\")}'", false},
      {"sed -f /dev/stdin f", false},
      {"sed -nf s.sed f", false},
      {"sed --file=/dev/stdin f", false},
      {"sed --fi /dev/stdin f", false},
      {"awk -f /dev/stdin f", false},
      {"awk -F: -f prog f", false},
      {"awk --file=prog f", false},
      {"awk -l ext 'BEGIN{}'", false},
      // /dev/null as a whole word only.
      {"echo x > /dev/null_x", false},
      {"echo x >/dev/null.d/f", false},
      // git branch and remote list only, and change nothing.
      {"git branch -c new", false},
      {"git branch -c", false},
      {"git branch -f main HEAD~1", false},
      {"git branch newbranch", false},
      {"git branch -u origin/main", false},
      {"git branch --unset-upstream", false},
      {"git remote update", false},
      {"git remote prune origin", false},
      {"git remote show origin", false},
      // ... and what still only reads.
      {"git branch", true},
      {"git branch -vv", true},
      {"git branch --list", true},
      {"git remote", true},
      {"git remote --verbose", true},
      {"awk -F: '{print $1}' /etc/passwd", true},
      {"sed --quiet -n p f", true},
      {"sed --expression=p -n f", true},
      {"sort --reverse f", true},
      {"date --date=tomorrow", true},
      {"journalctl --reverse -n 5", true},
      {"ls 2>/dev/null; echo done >/dev/null", true},
      {"ls >/dev/null|wc -l", true},
  };
  // EXPECT keeps going after a wrong row, so one run shows all the rows that changed. The command
  // is printed because the failing source line is the same for each row.
  for (const auto& r : rows) EXPECT_EQ(readsOnly(r.command), r.reads) << r.command;
}

// Read as the shell splits the words and as the tool reads its script:
// quotes hide no word, and what is not known to read needs a plan.
TEST(ReadsOnly, AsTheShellAndTheToolReadIt) {
  // The columns are those of the table above; the rows here are about how a text is split and
  // parsed before its options can be judged.
  struct Row {
    const char* command;
    bool reads;
  };
  // Worked rows: find f -ex''ec reaches find as -exec, since the shell joins the pieces. In sed's
  // s,[,],/,ge the comma inside the brackets is part of the pattern, so the pattern is [,], the
  // replacement is / and the flags are g and e, and e executes. In awk's {x = a / 2; if (x) /"/;
  // print > "f"} the first slash divides and the later pair holds a pattern; taking its quote for
  // the start of a string would hide the redirection.
  const Row rows[] = {
      // Separators: a lone "&" starts another command.
      {"cat f & touch x", false},
      {"cat f |& touch x", false},
      {"cat f\\\n; touch x", false},
      // Quotes removed before the words are judged.
      {"find f -ex''ec touch x {} +", false},
      {"find f -de''lete", false},
      {"find . -fprin''t f", false},
      {"find . -fprintf f %p", false},
      {"find . -okdir rm {} \\;", false},
      {"find . -name *.log", false},
      {"find . -name '*.log' -type f -mtime -1 -print", true},
      {"find / -xdev -newermt 2024-01-01 -ls", true},
      // awk's program as awk reads it.
      {"awk 'BEGIN{sys''tem(\"touch x\")}'", false},
      {"awk -W exec /dev/stdin", false},
      {"awk -Wexec /dev/stdin", false},
      {"awk --exec=/dev/stdin", false},
      {"awk '{print > \"f\"}'", false},
      {"awk '{printf(\"%s\", $1) > \"out\"}' f", false},
      {"awk '{print $1 | \"sh\"}' f", false},
      {"awk 'BEGIN{while ((\"id\" | getline l) > 0) print l}'", false},
      {"awk 'BEGIN{f=\"system\"; @f(\"id\")}'", false},
      {"awk '@load \"x\"'", false},
      {"awk '{x = a / 2; if (x) /\"/; print > \"f\"}'", false},
      {"awk '$3 > 100' f", true},
      // A comparison next to a print is not told from an output redirection.
      {"awk '{ if ($1 > 5) print $2 }' f", false},
      {"awk '{print ($1 > 5)}' f", false},
      {"awk '/error|warn/' f", false},
      {"awk '{s += $2} END {print s / NR}' f", true},
      // sed's script as sed reads it: brackets hold the delimiter.
      {"sed 's,[,],/,ge'", false},
      {"sed 's/[/]/x/e' f", false},
      {"sed 's/a/b/w out' f", false},
      {"sed 's/a/b/;e id' f", false},
      {"sed '1!G;h;$!d' f", true},
      {"sed -n '/[a-z]/p' f", true},
      {"sed -E 's/([0-9]+)/<\\1>/g' f", true},
      {"sed -n l f", true},
      {"sed --in-pl=.bak s/a/b/ f", false},
      {"sed --sandbox -f s.sed f", false},
      // Options not on a program's list.
      {"sort -S 64K --compress-program=sh cmds", false},
      {"sort -T /tmp f", false},
      {"sort -S 64K -k2,2n -t, f", true},
      {"date 0101000030", false},
      {"date -u +%F", true},
      {"journalctl --cursor-file=c", false},
      {"journalctl -n50 -u nginx --no-pager", true},
      {"journalctl -n --rotate", false},
      {"less +!touch f", false},
      {"less -o log f", false},
      {"file -C -m magic", false},
      {"ss -K dst 10.0.0.1", false},
      {"ss -tlnp", true},
      {"tree -R -H . -o x", false},
      {"nvidia-smi -pm 1", false},
      {"nvidia-smi --query-gpu=name --format=csv", true},
      {"crontab -l -u www", true},
      {"crontab -l newtab", false},
      {"systemctl status nginx --no-pager -l", true},
      {"systemctl status -H prod nginx", false},
      {"tmux ls \\; kill-server", false},
      {"tmux list-sessions -F '#(touch x)'", false},
      {"git log --ext-diff -p", false},
      {"git diff --textconv", false},
      // Words a glob makes are unknown: an option, or an operand more.
      {"sort *", false},
      {"uniq a*", false},
      {"sed -n p {-i,f}", false},
      {"ls -la *.log", false},
      {"grep -rn TODO src/*.c", false},
      // Redirections, expansions and subshells.
      {"ls >&2", true},
      {"ls 2>&1 >/dev/null", true},
      {"ls &>/dev/null", true},
      {"ls >&out", false},
      {"ls >>f", false},
      {"ls '2'>f", false},
      {"cat <>f", false},
      {"cat < f", false},
      {"cat <<EOF\nx\nEOF", false},
      {"cat <(ls)", false},
      {"(ls)", false},
      {"echo \"$HOME\"", false},
      {"echo '$HOME'", true},
      {"grep '>' f", true},
      {"grep 'a;rm x' f", true},
      {"echo 'unfinished", false},
  };
  // Some harmless commands are expected to be false here, such as awk '/error|warn/', whose bar
  // could also be a pipe, and "sort *", where a file name starting with a dash would become an
  // option. Making the reader more exact means changing those rows on purpose.
  for (const auto& r : rows) EXPECT_EQ(readsOnly(r.command), r.reads) << r.command;
}

// The small language a command on a marked machine is read in: the forms
// that ran at once under the reader that followed bash, and what still reads.
TEST(ReadsOnly, TheSmallLanguageReadWhole) {
  struct Row {
    const char* command;
    // False often means just "outside the small language". A tab between words or an escaped space
    // would do no harm to ls or echo, yet both are refused, while the same tab inside single
    // quotes is accepted.
    bool reads;
  };
  // Mind the two layers of escapes: in C++ "#\\\n" is a hash, a backslash and a real newline.
  // Position matters too: "printf -v" assigns to a variable, but after "--" or after the format
  // the same -v is plain text to print. For redirections, "ls 3>&1 1>&2 2>&3" just swaps
  // descriptors and opens no file, whereas the target in "ls 2>&1x" is the word 1x, which is no
  // descriptor number.
  const Row rows[] = {
      // A comment hides the rest of its line, and the line after a \ at
      // its end is a command of its own.
      {"cat /etc/hostname #\\\ntouch x", false},
      {"cat /etc/hostname # it's\ntouch x", false},
      {"ls #x", false},
      {"ls a#b", false},
      {"grep '#' f", true},
      // awk's statement goes on after a comma at a line's end.
      {"awk 'BEGIN { print \"x\",\n\"y\" > \"f\" }'", false},
      {"awk 'BEGIN { printf \"%s\", \"x\" >\n\"f\" }'", false},
      {"awk '{print $1}' f", true},
      // bash runs a subscript's substitution in the names test -v and -R
      // take and printf -v assigns.
      {"test -v 'x[$(rm -f in)]'", false},
      {"test -R x", false},
      {"test -n 'x[$(rm -f in)]'", true},
      {"test 'x[$(rm -f in)]' -eq 1", true},
      {"printf -v 'a[$(touch f)]' x", false},
      {"printf -va x", false},
      {"printf -- -v", true},
      {"printf '%s\\n' -v", true},
      // A carriage return is a letter to bash, outside quotes too.
      {"sort -t\r -o f /etc/hostname", false},
      {"awk -F\r 'BEGIN{print 1 > \"f\"}'", false},
      {"systemctl status -p\r -Hhost", false},
      {"systemctl status '-p\r' -Hhost", false},
      {"grep '\r' f", true},
      // Braces make words the text does not show.
      {"git show --out{put,put}=f", false},
      {"git branch --{set-upstream-to=origin/main,set-upstream-to=origin/main}", false},
      {"ls {a,b}", false},
      {"docker ps --format '{{.Names}}'", true},
      // Only plain words outside quotes; quotes without expansions.
      {"ls\t-l", false},
      {"grep 'a\tb' f", true},
      {"echo \"a b\"", true},
      {"echo \"a!b#c{d}*\"", true},
      {"echo \"$HOME\"", false},
      {"echo \"a\\b\"", false},
      {"echo \"`id`\"", false},
      {"echo a\\ b", false},
      {"echo caf\xc3\xa9", false},
      {"echo 'caf\xc3\xa9'", true},
      {"[ -f f ]", false},
      {"test -f f", true},
      {"ls ~ /tmp", true},
      {"! ls", false},
      {"ls &", false},
      {"ls |& cat", false},
      {"ls;;ls", false},
      {"cat <<EOF\nx\nEOF", false},
      {"cat <<<x", false},
      {"cat </dev/tcp/127.0.0.1/22", false},
      {"(ls)", false},
      {"{ ls; }", false},
      {"ls; cd /tmp && pwd || true\nid", true},
      // Redirections: copies, and /dev/null as a whole word.
      {"ls 2>&1", true},
      {"ls 3>&1 1>&2 2>&3", true},
      {"ls 2> /dev/null", true},
      {"ls &>>/dev/null", true},
      {"ls >'/dev/null'", true},
      {"ls 2>&1x", false},
      {"ls >&-", false},
      {"ls >>&1", false},
      {"ls >/dev/nullx", false},
      {"ls >/dev/tcp/127.0.0.1/22", false},
      {"ls 1<>f", false},
      {"echo '2'>f", false},
  };
  // Where a row holds a newline or a carriage return, the printed command breaks across lines or
  // overwrites itself on a terminal, so compare a failure with the table's escaped text.
  for (const auto& r : rows) EXPECT_EQ(readsOnly(r.command), r.reads) << r.command;
}

// Log lines, for the production question's own line and for waiting on it.
struct LogWatch {
  // Guards lines. The log callback appends on whichever thread writes the log, while the test's
  // thread searches, so both sides take this lock.
  std::mutex mu;
  std::condition_variable cv;
  // Grows for the whole process and is not cleared between tests. That keeps an index taken from
  // size() valid later, but it also means a search from 0 would find lines of earlier tests.
  std::vector<std::string> lines;
  // One watcher serves the whole process. The static's initialiser runs once, even if two threads
  // come here first, so the log callback is registered a single time.
  static LogWatch& get() {
    static LogWatch* w = [] {
      // Deliberately has no matching delete: the callback keeps this raw pointer, so the object
      // has to live as long as anything may still log. The inner w is the one captured, as the
      // outer static has no value until this lambda returns.
      auto* w = new LogWatch;
      base::OnLog([w](const std::string& line) {
        std::lock_guard lock(w->mu);
        w->lines.push_back(line);
        // Wakes all waiters, since each may be looking for a different text, and each then checks
        // the lines for itself.
        w->cv.notify_all();
      });
      return w;
    }();
    return *w;
  }
  // The first line from `from` on that holds `text`.
  std::string waitFor(size_t from, const std::string& text) {
    // A unique_lock is needed because the wait releases the mutex while it sleeps; otherwise the
    // callback could not add the line that is waited for.
    std::unique_lock lock(mu);
    std::string found;
    // The condition is tested before the first sleep, so a line logged between size() and this
    // call is still found. After 60 seconds without a match the wait gives up, which turns a
    // missing question into a failed check instead of a hung test.
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      // Starts over at `from` on each wake-up, so several lines arriving between two wake-ups are
      // all looked at and the earliest match wins.
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
          found = lines[i];
          return true;
        }
      }
      return false;
    });
    // Empty after a timeout. The tests that ignore this result notice the failure one step later,
    // when no waiting plan is found.
    return found;
  }
  size_t size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// Base for the tests that need stored marks and plans. Tests that expect a question run the asking
// call on a second thread, wait for its log line through LogWatch, then fetch the plan with
// waitingPlan and answer it.
class ProdTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so without this check the
    // rest of the setup would go on for a test that is already skipped.
    if (IsSkipped()) return;
    clearRealHostsForTest();
    // Creates the watcher before the test body runs, because it holds only the lines logged after
    // it was registered.
    LogWatch::get();
  }
  // Writes the entry straight into the computer file. With `on` false it stores a false entry
  // rather than removing the name, which is how a test gets a name that is listed but not marked.
  void mark(const std::string& name, bool on = true) {
    // In a helper, ASSERT leaves just the helper: a failed write is recorded as a failure, but the
    // calling test still continues.
    ASSERT_TRUE(updateComputer([&](computerFile& f) {
                  // The map is optional and is created only when absent. Creating it each time
                  // would drop the earlier marks, and tests that mark two names one after the
                  // other rely on both staying.
                  if (!f.production) f.production.emplace();
                  (*f.production)[name] = on;
                  return base::Status();
                }).has_value());
  }
  // The only waiting plan.
  static std::shared_ptr<Plan> waitingPlan() {
    // Call it once the "production: " line has been seen; before that, the asking thread may not
    // have made its plan. It takes the first waiting plan in the list, so a test should have one
    // question open at a time.
    for (const auto& p : planList()) {
      if (p["status"] == "waiting") return getPlan(p["id"]);
    }
    // Null when nothing waits, so callers assert on the result before they use the plan's id or
    // token.
    return nullptr;
  }
};

// prodMarked answers with the name that was marked, not the name it was given, so asking by
// another alias still yields the alias the person marked. An empty answer means that no mark is
// reached.
TEST_F(ProdTest, MarksAndTheMachinesThatReachThem) {
  EXPECT_EQ(prodMarked(sshd_->alias()), "");
  ASSERT_TRUE(setProdMark(sshd_->alias(), true).has_value());
  mark("ignored", false);
  mark("this computer");
  // The false entry is left out, and as vectors are compared, the order of the names counts too.
  EXPECT_EQ(prodMarks(), (std::vector<std::string>{sshd_->alias(), "this computer"}));

  EXPECT_EQ(prodMarked(sshd_->alias()), sshd_->alias());
  // An empty machine name stands for this computer, and the next check shows that spaces around a
  // name are ignored.
  EXPECT_EQ(prodMarked(""), "this computer");
  EXPECT_EQ(prodMarked("  this computer "), "this computer");
  EXPECT_EQ(prodMarked("ignored"), "");
  // Another alias of the same HostName, and user@host in another case.
  EXPECT_EQ(prodMarked(sshd_->sharedAlias()), sshd_->alias());
  EXPECT_EQ(prodMarked("someone@127.0.0.1"), sshd_->alias());
  // The user part is dropped and the host put in lower case, so differently written forms of one
  // host compare equal.
  EXPECT_EQ(realHostOf("Someone@EXAMPLE.invalid"), "example.invalid");
  EXPECT_EQ(prodMarked("other.invalid"), "");
  // One answer for each root, in the order given, with an empty string where there is no mark.
  // Callers can therefore match answers to roots by position, and dropping the empty ones would
  // shift the rest.
  EXPECT_EQ(rootsProd({"", sshd_->sharedAlias(), "other.invalid"}),
            (std::vector<std::string>{"this computer", sshd_->alias(), ""}));

  // Taking one mark away must leave the other: the alias is still listed at the end.
  ASSERT_TRUE(setProdMark("this computer", false).has_value());
  EXPECT_EQ(prodMarked(""), "");
  EXPECT_EQ(prodMarks(), (std::vector<std::string>{sshd_->alias()}));
}

// A command that runs on this unmarked computer can still touch a marked host, so commandProd
// looks through the text for the hosts it names and returns the mark they reach, or an empty
// string.
TEST_F(ProdTest, CommandsRunHereReachTheMarksOfTheirHosts) {
  mark(sshd_->alias());
  struct Row {
    std::string machine, command, mark;
  };
  // The search errs towards finding a host: "echo scp f" with a marked "host:x" counts, although
  // echo merely prints it. It still needs the form of a remote operand, so the same text with no
  // colon reaches nothing, and neither does cp, which takes "host:x" for a local file name.
  const std::vector<Row> rows = {
      {"", "scp f " + sshd_->sharedAlias() + ":/x", sshd_->alias()},
      {"", "ssh " + sshd_->alias() + " uptime", sshd_->alias()},
      {"", "rsync -a d/ me@127.0.0.1:backup/", sshd_->alias()},
      {"", "ls; ssh other.invalid ls", ""},
      {"", "echo scp f " + sshd_->alias() + ":x", sshd_->alias()},
      {"", "echo scp " + sshd_->alias(), ""},
      {"", "cp a " + sshd_->alias() + ":x", ""},
      {sshd_->alias(), "ls", sshd_->alias()},
      {sshd_->wrongKeyAlias(), "ssh " + sshd_->alias() + " ls", sshd_->alias()},
      // ssh as the shell reads it: quoted, split by quotes, inside sh -c,
      // escaped, or by its path.
      {"", "sh -c 'ssh " + sshd_->alias() + " \"rm -rf /srv\"'", sshd_->alias()},
      {"", "\"ssh\" " + sshd_->alias() + " reboot", sshd_->alias()},
      {"", "ss''h " + sshd_->alias() + " reboot", sshd_->alias()},
      {"", "s\\sh " + sshd_->alias() + " reboot", sshd_->alias()},
      {"", "/usr/bin/ssh " + sshd_->alias() + " reboot", sshd_->alias()},
      {"", "bash -c \"sh -c 'scp f " + sshd_->sharedAlias() + ":/x'\"", sshd_->alias()},
      {"", "echo 'sshd is fine'", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(commandProd(r.machine, r.command), r.mark) << r.machine << ": " << r.command;
}

// What a command run here reaches and cannot be read from its words (an
// expansion, words xargs makes, a remote a folder's config names, ssh sent
// elsewhere by its options) reaches every mark, and its plan names them.
TEST_F(ProdTest, ACommandHereWhoseHostsAreNotKnownReachesEveryMark) {
  // Two marks are needed to tell the outcomes apart: with a single one, "reaches this host" and
  // "could reach any host" would give the same text.
  mark(sshd_->alias());
  mark("zz.invalid");
  mark("this computer", false);
  // The marks are joined by a comma and a space. The false entry for this computer must not show
  // up among them.
  const std::string both = sshd_->alias() + ", zz.invalid";
  // Cuts the alias after three characters, so that the printf row holds its name nowhere in one
  // piece. The shell would put it together at run time, which a search of the text cannot see.
  const std::string half = sshd_->alias().substr(0, 3), rest = sshd_->alias().substr(3);
  struct Row {
    std::string command, marks;
  };
  const std::vector<Row> rows = {
      {"H=" + sshd_->alias() + "; ssh $H touch x", both},
      {"ssh${IFS}" + sshd_->alias() + "${IFS}touch${IFS}x", both},
      {"printf %s%s " + half + " " + rest + " | xargs -I@ ssh @ touch x", both},
      {"echo $HOME", both},
      {"ls `pwd`", both},
      {"sh -c 'ssh $0 reboot' " + sshd_->alias(), both},
      {"/usr/bin/ss? " + sshd_->alias() + " reboot", both},
      {"ssh other.invalid* reboot", both},
      {"ssh -o ProxyCommand=nc\\ %h\\ 22 other.invalid reboot", both},
      {"ssh -F ./config other.invalid reboot", both},
      {"echo 'unfinished", both},
      // git: a remote written out is its host; one the folder names is not
      // known here.
      {"git -C clone push -f " + sshd_->alias() + ":repo HEAD~1:refs/heads/release", sshd_->alias()},
      {"git clone ssh://git@127.0.0.1:22/srv/repo", sshd_->alias()},
      {"git clone git@" + sshd_->sharedAlias() + ":repo", sshd_->alias()},
      {"git -C /nowhere push origin main", both},
      {"git -c x=y fetch", both},
      {"cd d && git pull", both},
      {"git remote update", both},
      {"git remote -v", ""},
      {"GIT_SSH_COMMAND='ssh -o ProxyCommand=nc\\ %h' git fetch other.invalid:repo", both},
      {"git push https://other.invalid/repo main", ""},
      {"git status", ""},
      {"git log --oneline", ""},
      {"ssh other.invalid hostname", ""},
      {"rsync -a -e 'ssh -p 22' d/ other.invalid:x", ""},
      {"ls /tmp; echo done", ""},
      {"echo '$HOME'", ""},
  };
  // Run in a folder that is no repository.
  testing::TempDir here;
  // The folder is passed in so that the git rows do not depend on where the test happens to be
  // started, which could itself be a repository with remotes.
  for (const auto& r : rows) EXPECT_EQ(commandProd("", r.command, here.path()), r.marks) << r.command;
  // A machine other than this computer is judged by its own mark.
  EXPECT_EQ(commandProd("other.invalid", "echo $HOME"), "");
}

// The forms that ran at once on a marked machine or from here now wait for
// the person; the Part's read-only examples still run at once.
TEST_F(ProdTest, WhatIsNotKnownToReadWaitsForThePerson) {
  // Checks the whole path through guardedCommand, where the earlier tests check the verdicts
  // alone.
  mark(sshd_->alias());
  const std::string half = sshd_->alias().substr(0, 3), rest = sshd_->alias().substr(3);
  struct Row {
    std::string machine, command;
    bool asks;
  };
  // The two sides follow different rules. On the marked machine a command that reads runs at once,
  // but from here "ssh host uptime" asks even though uptime only reads, because the command
  // reaches a marked host.
  const std::vector<Row> rows = {
      {sshd_->alias(), "cat f & touch x", true},
      {sshd_->alias(), "find f -ex''ec touch x {} +", true},
      {sshd_->alias(), "find f -de''lete", true},
      {sshd_->alias(), "find . -fprin''t f", true},
      {sshd_->alias(), "awk 'BEGIN{sys''tem(\"touch x\")}'", true},
      {sshd_->alias(), "awk -W exec /dev/stdin", true},
      {sshd_->alias(), "sed 's,[,],/,ge'", true},
      {sshd_->alias(), "sort -S 64K --compress-program=sh cmds", true},
      {"", "H=" + sshd_->alias() + "; ssh $H touch x", true},
      {"", "ssh${IFS}" + sshd_->alias() + "${IFS}touch${IFS}x", true},
      {"", "printf %s%s " + half + " " + rest + " | xargs -I@ ssh @ touch x", true},
      {"", "git -C clone push -f " + sshd_->alias() + ":repo HEAD~1:refs/heads/release", true},
      {sshd_->alias(), "git status", false},
      {sshd_->alias(), "systemctl --user status x", false},
      {sshd_->alias(), "docker ps", false},
      {sshd_->alias(), "crontab -l", false},
      {sshd_->alias(), "ls | grep a 2>&1", false},
      {sshd_->alias(), " ; ;  ", false},
      {"", "ssh " + sshd_->alias() + " uptime", true},
      {"", "ls /tmp", false},
  };
  // Stopped before the first call and shared by all rows. A row that runs therefore got through
  // without asking, since the callback ignores cancellation, and a row that asks does not hold the
  // loop up until someone answers.
  std::stop_source gone;
  gone.request_stop();  // a question ends at once, unanswered
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine + ": " + r.command);
    // Counts calls of the callback for this row alone. The command itself is not run; the callback
    // stands in for it.
    int runs = 0;
    auto answer = guardedCommand(r.machine, r.command, "Shop", [&](const core::Cancel&) {
      ++runs;
      return std::pair<std::string, bool>{"ran", true};
    }, gone.get_token());
    // Both checks are needed: the callback reports success, so a false ok can come only from the
    // refusal, and the count shows that nothing ran before it.
    EXPECT_EQ(runs, r.asks ? 0 : 1);
    EXPECT_EQ(answer.ok, !r.asks);
    if (r.asks) {
      EXPECT_NE(answer.text.find("is marked production"), std::string::npos) << answer.text;
    }
  }
}

// Adds nothing of its own; it gives these tests a suite name, while bin_ and the hosts come from
// the base.
class FromHere : public FromHereHosts {};

// From this computer a program is known by the file it runs and a host by
// its addresses: every form that reached the marked host unasked.
TEST_F(FromHere, AProgramIsKnownByItsFileAndAHostByItsAddresses) {
  mark("prodbox");
  // Lets the table tell a host that was recognised (`one`) from a text that could not be read and
  // so gets all marks (`every`).
  mark("zz.invalid");
  const std::string one = "prodbox", every = "prodbox, zz.invalid";
  const std::string dir = bin_.path();
  struct Row {
    // The folder the command would start in. It decides what ./x is and which git configuration
    // applies: "git push" reaches prodbox from a, nothing from b, and every mark from the parent
    // folder.
    std::string command, cwd, marks;
  };
  const std::vector<Row> rows = {
      // Other names, links and copies of ssh.
      {"slogin prodbox uptime", dir, one},
      {"myssh prodbox uptime", dir, one},
      {"./x prodbox uptime", dir, one},
      {dir + "/copy prodbox uptime", "", one},
      {"env myssh prodbox uptime", dir, one},
      {"sudo -u me ssh prodbox uptime", dir, one},
      {"env {ssh,} prodbox uptime", dir, every},
      {"command /usr/bin/ss[h] prodbox uptime", dir, every},
      {"s?h prodbox uptime", dir, every},
      {"alias x=ssh", dir, every},
      {"hash -p /usr/bin/ssh x", dir, every},
      {"ln -s /usr/bin/ssh y", dir, every},
      {"cp ./x y", dir, every},
      {"echo prodbox | xargs ssh", dir, every},
      // The same host under other spellings and names.
      {"ssh 127.0.0.2 uptime", dir, one},
      {"ssh prod uptime", dir, one},
      {"ssh 2130706434 uptime", dir, one},
      {"ssh 0x7f000002 uptime", dir, one},
      {"ssh 0177.0.0.2 uptime", dir, one},
      {"ssh 127.2 uptime", dir, one},
      {"ssh ::ffff:127.0.0.2 uptime", dir, one},
      {"ssh 'ssh://me@[::ffff:7f00:2]:22' uptime", dir, one},
      {"ssh ssh://me@[::ffff:7f00:2]:22 uptime", dir, every},  // a bracket glob
      {"ssh -l me -p 22 me@prod -- uptime", dir, one},
      {"ssh -o 'HostName 127.0.0.2' other.invalid uptime", dir, one},
      {"ssh -oHOSTNAME=0x7f000002 other.invalid uptime", dir, one},
      {"ssh -o hostname=%h.x other.invalid uptime", dir, ""},
      {"ssh -J me@prodbox:22 other.invalid uptime", dir, one},
      {"ssh -o ProxyJump=prod other.invalid uptime", dir, one},
      {"ssh other.invalid ssh 127.0.0.2 reboot", dir, one},
      {"scp f me@2130706434:/x", dir, one},
      {"scp -P 22 'prod:/x' .", dir, one},
      {"sftp prodbox", dir, one},
      {"rsync -a d/ me@127.0.0.2:x/", dir, one},
      {"rsync -avze 'ssh -o HostName=127.0.0.2' d/ other.invalid:x", dir, one},
      {"sh -c 'ssh 127.0.0.2 reboot'", dir, one},
      // bash ends a comment at the line's end, a backslash or quote there
      // included.
      {"cat f #\\\nssh prodbox true", dir, one},
      {"cat f # it's\nssh prodbox true", dir, every},
      {"cat f #\\\ncd a; git push", dir, every},
      // Where ssh goes cannot be read from the text.
      {"ssh -F ./cfg other.invalid uptime", dir, every},
      {"ssh -S /tmp/ctl other.invalid uptime", dir, every},
      {"ssh -L 2222:127.0.0.2:22 other.invalid", dir, every},
      {"ssh -o 'ProxyCommand nc 127.0.0.2 22' other.invalid", dir, every},
      {"ssh $(echo prodbox) uptime", dir, every},
      {"ssh proc* uptime", dir, every},
      // git: configuration, aliases and helpers on the command line reach
      // every mark; a remote by its URL after insteadOf.
      {"git -c 'alias.y=!ssh prodbox uptime' y", dir, every},
      {"git -c url.prodbox:.insteadOf=z: ls-remote z:x", dir, every},
      {"git --config-env=core.sshCommand=X fetch other.invalid:x", dir, every},
      {"git clone 'ext::ssh prodbox %S repo'", dir, every},
      {"git fetch 'ext::ssh prodbox %S repo'", dir, every},
      {"git y", dir, every},
      {"GIT_SSH_COMMAND='ssh -J prodbox' git fetch other.invalid:x", dir, every},
      {"git clone prodbox:repo", dir, one},
      {"git ls-remote 127.0.0.2:repo", dir, one},
      {"git ls-remote z:x", dir, one},
      {"git push q:repo main", dir, one},
      {"git send-pack prodbox:repo main", dir, one},
      {"git fetch-pack prodbox:repo", dir, one},
      {"git archive --remote=prodbox:repo HEAD", dir, one},
      {"git archive --remote ssh://prod/repo HEAD", dir, one},
      {"git push", dir + "/a", one},
      {"git fetch", dir + "/c", one},
      {"git -C a pull --rebase", dir, one},
      {"git push", dir + "/b", ""},
      {"git push", dir, every},
      {"cd a && git push", dir, every},
      {"git remote set-url origin prodbox:x; git fetch", dir + "/b", every},
      {"git -C b config remote.origin.url prodbox:x; git -C b fetch", dir, every},
      // Other tools that run their work on another machine; bash's own
      // connections.
      {"docker -H ssh://prodbox ps", dir, every},
      {"DOCKER_HOST=ssh://prodbox docker ps", dir, every},
      {"docker --context prod ps", dir, every},
      {"systemctl -H prodbox status", dir, every},
      {"systemctl -qH prodbox status", dir, every},
      {"cat </dev/tcp/127.0.0.2/22", dir, every},
      {"cat </dev/tc''p/127.0.0.2/22", dir, every},
      {"exec 3<>/dev/udp/127.0.0.2/53", dir, every},
      // And what reaches no mark.
      {"ssh 127.0.0.3 uptime", dir, ""},
      {"ssh 2130706435 uptime", dir, ""},
      {"ssh other.invalid uptime", dir, ""},
      {"scp f g", dir, ""},
      {"echo ssh prodbox-like", dir, ""},
      {"systemctl status ssh", dir, ""},
      {"journalctl -u ssh -n 5", dir, ""},
      {"ls ~/.ssh /etc/ssh", dir, ""},
      {"git status", dir + "/a", ""},
      {"git commit -m x", dir + "/a", ""},
      {"git remote -v", dir + "/a", ""},
      {"ls /tmp; cat f", dir, ""},
  };
  // The folder is printed as well, because the same command appears with different folders and
  // different answers.
  for (const auto& r : rows) EXPECT_EQ(commandProd("", r.command, r.cwd), r.marks) << r.command << " (in " << r.cwd << ")";

  // A machine given as another spelling of the marked address is the mark.
  for (const char* machine : {"127.0.0.2", "2130706434", "me@0x7f000002", "prod"}) {
    // The answer is the marked name, so a refusal can name the machine the way the person marked
    // it.
    EXPECT_EQ(prodMarked(machine), "prodbox") << machine;
  }
  // The neighbouring loopback address is not marked: the whole address has to match, not just the
  // network it is in.
  EXPECT_EQ(prodMarked("127.0.0.3"), "");
}

// Each shortest form that ran with no plan, on a marked machine and from
// this computer, now waits for the person; the read-only examples (the 64
// names, the subcommand table and the texts) still run at once.
TEST_F(FromHere, EachFormWaitsForAPlanAndTheReadOnlyExamplesRunAtOnce) {
  // The marked machine is the sshd stand-in; from here, the second
  // loopback address.
  mark(sshd_->alias());
  // Two marks with different roles: commands on the sshd alias are judged by whether they read,
  // and commands from here by whether they reach prodbox.
  mark("prodbox");
  const std::string marked = sshd_->alias();
  struct Row {
    std::string machine, command;
    bool asks;
  };
  // Not const, unlike the other tables: the loops below append the read-only examples before
  // anything is checked.
  std::vector<Row> rows = {
      {marked, "cat /etc/hostname #\\\ntouch x", true},
      {marked, "cat /etc/hostname # it's\ntouch x", true},
      {marked, "awk 'BEGIN { print \"x\",\n\"y\" > \"f\" }'", true},
      {marked, "test -v 'x[$(rm -f in)]'", true},
      {marked, "printf -v 'a[$(touch f)]' x", true},
      {marked, "sort -t\r -o f /etc/hostname", true},
      {marked, "awk -F\r 'BEGIN{print 1 > \"f\"}'", true},
      {marked, "systemctl status -p\r -Hhost", true},
      {marked, "git show --out{put,put}=f", true},
      {marked, "git branch --{set-upstream-to=origin/main,set-upstream-to=origin/main}", true},
      // Given up: brackets, globs, expansions, backslashes and <.
      {marked, "[ -f f ]", true},
      {marked, "ls -la *.log", true},
      {marked, "echo $HOME", true},
      {marked, "echo a\\ b", true},
      {marked, "cat < f", true},
      {"", "slogin prodbox uptime", true},
      {"", "env {ssh,} prodbox uptime", true},
      {"", "command /usr/bin/ss[h] prodbox uptime", true},
      {"", "alias x=ssh", true},
      {"", "hash -p /usr/bin/ssh x", true},
      {"", "ln -s /usr/bin/ssh y", true},
      {"", "./x prodbox uptime", true},
      {"", "ssh -o 'HostName 127.0.0.2' other.invalid uptime", true},
      {"", "git -c 'alias.y=!ssh prodbox uptime' y", true},
      {"", "git -c url.prodbox:.insteadOf=z: ls-remote z:x", true},
      {"", "git clone 'ext::ssh prodbox %S repo'", true},
      {"", "git send-pack prodbox:repo main", true},
      {"", "git fetch-pack prodbox:repo", true},
      {"", "git archive --remote=prodbox:repo HEAD", true},
      {"", "docker -H ssh://prodbox ps", true},
      {"", "systemctl -H prodbox status", true},
      {"", "cat </dev/tcp/127.0.0.2/22", true},
      {"", "ssh 127.0.0.2 uptime", true},
      {"", "ssh prod uptime", true},
      {"", "ssh 2130706434 uptime", true},
      {"", "ssh 0x7f000002 uptime", true},
      {"", "ssh 0177.0.0.2 uptime", true},
      {"", "ssh ::ffff:127.0.0.2 uptime", true},
      {marked, "git status", false},
      {marked, "systemctl --user status x", false},
      {marked, "docker ps", false},
      {marked, "crontab -l", false},
      {marked, "ls | grep a 2>&1", false},
      {marked, " ; ;  ", false},
      {marked, "sed -n p f", false},
      {marked, "awk '{print $1}' f", false},
      {marked, "test -n x", false},
      {marked, "printf '%s\\n' x", false},
      {"", "ls /tmp; ssh 127.0.0.3 uptime", false},
  };
  // Each name is tried bare, without options or operands, on the marked machine. A program dropped
  // from the reader's list would begin to ask and fail here under its own name.
  for (const char* name :
       {"ls", "ll", "cat", "head", "tail", "grep", "egrep", "fgrep", "zgrep", "zcat", "wc", "du", "df", "free",
        "uptime", "ps", "pgrep", "stat", "file", "date", "whoami", "hostname", "id", "uname", "echo", "pwd",
        "which", "readlink", "realpath", "sort", "uniq", "cut", "tr", "nl", "column", "jq", "md5sum", "sha256sum",
        "basename", "dirname", "cd", "true", "test", "nproc", "lscpu", "lsof", "ss", "netstat", "journalctl",
        "find", "tree", "less", "xxd", "od", "printf", "env", "printenv", "top", "vmstat", "iostat", "nvidia-smi"}) {
    rows.push_back({marked, name, false});
  }
  // A second part may be more than one word: "--user status" becomes "systemctl --user status",
  // which shows that an option ahead of the subcommand is allowed.
  const std::map<std::string, std::vector<std::string>> table = {
      {"git", {"status", "log", "diff", "show", "branch", "rev-parse", "remote", "describe", "blame", "ls-files"}},
      {"systemctl", {"status", "is-active", "is-enabled", "list-units", "list-timers", "show", "cat", "--user status"}},
      {"docker", {"ps", "logs", "inspect", "images", "stats", "version", "info"}},
      {"tmux", {"ls", "list-sessions", "list-windows", "capture-pane", "has-session"}},
      {"crontab", {"-l"}},
  };
  for (const auto& [program, seconds] : table) {
    // Program and second part are joined by one space, as the small language takes a space between
    // words but not a tab.
    for (const auto& second : seconds) rows.push_back({marked, program + " " + second, false});
  }
  std::stop_source gone;
  // Has to come before the loop, or the first row that asks would wait for an answer that nobody
  // in this test gives.
  gone.request_stop();  // a question ends at once, unanswered
  for (const auto& r : rows) {
    SCOPED_TRACE(r.machine + ": " + r.command);
    int runs = 0;
    // The last argument, the folder bin_.path(), is what "./x prodbox uptime" is resolved against;
    // these rows have no folder of their own.
    auto answer = guardedCommand(r.machine, r.command, "Shop", [&](const core::Cancel&) {
      ++runs;
      return std::pair<std::string, bool>{"ran", true};
    }, gone.get_token(), bin_.path());
    // Exactly one run for a command that reads and none for one that asks, so a command that was
    // both run and asked about would fail as well.
    EXPECT_EQ(runs, r.asks ? 0 : 1);
    if (r.asks) {
      EXPECT_NE(answer.text.find("is marked production"), std::string::npos) << answer.text;
    }
  }
}

// guardedCommand does not return until the question is settled, so it runs on another thread while
// this one plays the person: wait for the log line, find the plan, answer it, then collect the
// result.
TEST_F(ProdTest, AskingWaitsForTheAnswer) {
  mark(sshd_->alias());
  // Forty characters in the shape of an access key. It has to stay readable on the page, where the
  // person decides on the exact command, and be masked in the log line and in the stored event.
  const std::string secret = "ghp_" + std::string(36, 'a');

  // Don't allow: nothing runs.
  std::atomic<int> runs{0};
  // Despite its name, it is also passed to the two calls at the end that do run. It is called from
  // other threads, which is why the counter is atomic.
  auto never = [&](const core::Cancel&) {
    ++runs;
    return std::pair<std::string, bool>{"ran", true};
  };
  size_t from = LogWatch::get().size();
  auto denied = std::async(std::launch::async, [&] {
    // The spaces at both ends are part of the test: the page is expected to show the command
    // without them.
    return guardedCommand(sshd_->alias(), "  TOKEN=" + secret + " ./deploy  ", "Shop", never);
  });
  // This line is the signal that the question has been put, so the plan can be looked up without
  // sleeping or polling.
  std::string line = LogWatch::get().waitFor(from, "production: ");
  EXPECT_NE(line.find("production: Shop asks to run on " + sshd_->alias() + " (" + sshd_->alias() + "): TOKEN="),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find(secret), std::string::npos) << line;
  auto p = waitingPlan();
  ASSERT_TRUE(p);
  auto view = planPageView(*p);
  EXPECT_EQ(view["title"], "A command on " + sshd_->alias() + ", marked production");
  EXPECT_EQ(view["why"], "An AI session in Tessary (Shop) asks to run this on a machine you marked as production. "
                         "It runs only if you allow it.");
  EXPECT_EQ(view["steps"][0]["commands"][0], "TOKEN=" + secret + " ./deploy");
  EXPECT_EQ(view["steps"][0]["care"][0], "production: " + sshd_->alias());
  EXPECT_EQ(view["steps"][0]["free"], true);
  // The answer carries the plan's own token together with its id.
  ASSERT_TRUE(AnswerPlan(p->id, p->token, "deny", "", false).has_value());
  // Waits for the asking thread to finish. The run count checked below is final only after this.
  auto no = denied.get();
  EXPECT_FALSE(no.ok);
  // The whole text is compared, because the agent reads it: it has to say that nothing ran and
  // that going another way round is not wanted.
  EXPECT_EQ(no.text, sshd_->alias() +
                         " is marked production and the person did not allow this command: nothing ran. Don't try "
                         "another way round; say what you wanted to do and why.");
  EXPECT_EQ(runs.load(), 0);
  auto events = logLines();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "proposed");
  EXPECT_EQ(events.front()["production"], sshd_->alias());
  // The steps as the page shows them, with the key masked.
  ASSERT_EQ(events.front()["steps"].size(), 1u);
  std::string logged = events.front()["steps"][0]["commands"][0];
  // Masking must remove the key and still leave the rest of the command, as the next check for
  // ./deploy shows; an empty entry would pass this check alone.
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  EXPECT_NE(logged.find("./deploy"), std::string::npos) << logged;
  EXPECT_EQ(events.front()["steps"][0]["care"][0], "production: " + sshd_->alias());

  // Allow: the command's own output and flag.
  from = LogWatch::get().size();
  auto allowed = std::async(std::launch::async, [&] {
    // Reports failure on purpose. A false ok after a yes then comes from the command itself, and
    // its output is handed back unchanged, with no refusal text.
    return guardedCommand(sshd_->alias(), "systemctl restart shop", "Shop",
                          [](const core::Cancel&) { return std::pair<std::string, bool>{"restarted\n", false}; });
  });
  LogWatch::get().waitFor(from, "production: ");
  p = waitingPlan();
  ASSERT_TRUE(p);
  ASSERT_TRUE(AnswerPlan(p->id, p->token, "allow", "", false).has_value());
  auto yes = allowed.get();
  EXPECT_FALSE(yes.ok);
  EXPECT_EQ(yes.text, "restarted\n");
  // The plan keeps the outcome too, so its page can show that the allowed command failed.
  EXPECT_EQ(planView(*p)["results"][0]["error"], "the command failed");

  // A command that only reads runs at once, as does one on an unmarked machine.
  EXPECT_EQ(guardedCommand(sshd_->alias(), "git status", "Shop", never).text, "ran");
  EXPECT_EQ(guardedCommand("localhost", "rm -f x", "Shop", never).text, "ran");
  // Just the two direct calls: the denied command added nothing, and the allowed one had its own
  // callback.
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ProdTest, ACommandRunHereIsAskedAndRefusedForTheHostItReaches) {
  mark(sshd_->alias());
  std::atomic<int> runs{0};
  size_t from = LogWatch::get().size();
  auto asked = std::async(std::launch::async, [&] {
    // The machine itself has no mark. The host is found inside the quoted script given to sh -c,
    // and that alone is the reason for asking.
    return guardedCommand("this computer", "sh -c 'ssh " + sshd_->alias() + " sudo reboot'", "Shop",
                          [&](const core::Cancel&) {
                            ++runs;
                            return std::pair<std::string, bool>{"", true};
                          });
  });
  LogWatch::get().waitFor(from, "production: ");
  auto p = waitingPlan();
  ASSERT_TRUE(p);
  // The step names the machine the command runs on, while the refusal below names the marked host
  // it would reach. The two differ here.
  EXPECT_EQ(planPageView(*p)["steps"][0]["on"], "this computer");
  ASSERT_TRUE(AnswerPlan(p->id, p->token, "deny", "", false).has_value());
  auto no = asked.get();
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.text, sshd_->alias() +
                         " is marked production and the person did not allow this command: nothing ran. Don't try "
                         "another way round; say what you wanted to do and why.");
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(ProdTest, StopEndsAnAllowedCommandAndTheStepLimitReachesIt) {
  mark(sshd_->alias());
  // Carries the time limit from the asking thread to this one. A promise can be set once, which
  // fits because the command runs a single time.
  std::promise<std::chrono::nanoseconds> limit;
  auto began = std::chrono::steady_clock::now();
  size_t from = LogWatch::get().size();
  auto asked = std::async(std::launch::async, [&] {
    return guardedCommand(sshd_->alias(), "systemctl restart shop", "Shop", [&](const core::Cancel& c) {
      limit.set_value(c.timeout);
      // Starts a real but harmless process and passes the Cancel on, since that is how a stop gets
      // to a running command. The last echo would print only if the sleep were left to finish.
      base::json r = core::runCommand(base::json{{"command", "echo begun; sleep 120; echo never"}}, "test", c);
      return std::pair<std::string, bool>{r["text"].get<std::string>(), r["ok"].get<bool>()};
    });
  });
  LogWatch::get().waitFor(from, "production: ");
  auto p = waitingPlan();
  ASSERT_TRUE(p);
  ASSERT_TRUE(AnswerPlan(p->id, p->token, "allow", "", false).has_value());
  // get() blocks until the callback has begun, so it both checks the limit and makes sure that the
  // stop below meets a running plan.
  EXPECT_EQ(limit.get_future().get(), kStepLimit);
  // Stop answers only while the plan runs, which it does from the yes on.
  ASSERT_TRUE(AnswerPlan(p->id, "", "stop", "", false).has_value());
  auto answer = asked.get();
  EXPECT_FALSE(answer.ok);
  // The notice comes first, and what the command printed before it was stopped may follow, so just
  // the beginning is compared.
  EXPECT_TRUE(answer.text.starts_with("the person stopped it while it ran\n")) << answer.text;
  EXPECT_EQ(answer.text.find("never"), std::string::npos) << answer.text;
  // The sleep alone takes 120 seconds, so finishing within 100 proves that the command was cut
  // short and not merely reported as stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(100));
  EXPECT_EQ(planView(*p)["status"], "stopped");
}

TEST_F(ProdTest, AQuestionWhoseAskerLeftEndsAndALateYesRunsNothing) {
  mark("this computer");
  std::stop_source caller;
  std::atomic<int> runs{0};
  size_t from = LogWatch::get().size();
  auto asked = std::async(std::launch::async, [&] {
    // Asks directly through prodAsk. The rm is mere text here: the callback only counts, so
    // nothing would be deleted even if the yes got through.
    return prodAsk("this computer", "", "rm -rf build", "Shop",
                   [&](const core::Cancel&) {
                     ++runs;
                     return std::pair<std::string, bool>{"", true};
                   },
                   caller.get_token());
  });
  LogWatch::get().waitFor(from, "production: ");
  auto p = waitingPlan();
  ASSERT_TRUE(p);
  // Read while the question is still open, as a page already on screen would have it. The later
  // yes thus carries the right token, and its refusal is due to the plan having ended.
  std::string token = planPageView(*p)["token"];
  // Comes after the plan was seen waiting, so this ends an open question. The earlier tests use a
  // token that was stopped before the question began.
  caller.request_stop();
  auto answer = asked.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "this computer is marked production; the agent cancelled this question before the person answered, so "
            "nothing ran.");
  EXPECT_FALSE(AnswerPlan(p->id, token, "allow", "", false).has_value());
  EXPECT_EQ(planView(*p)["status"], "expired");
  EXPECT_EQ(runs.load(), 0);
  // The late yes leaves no event of its own; the log ends with the expiry.
  EXPECT_EQ(logEvents(), (std::vector<std::string>{"proposed", "expired"}));
}

TEST_F(ProdTest, NoAnswerWithinFiveMinutesExpires) {
  mark("this computer");
  // Replaces the clock with one moved by hand, starting from the present time, so the five minutes
  // pass without waiting.
  tessary::testing::HandClock now(base::nowMs());
  size_t from = LogWatch::get().size();
  auto asked = std::async(std::launch::async, [&] {
    return prodAsk("this computer", "", "rm -rf build", "Shop",
                   [](const core::Cancel&) { return std::pair<std::string, bool>{"", true}; });
  });
  LogWatch::get().waitFor(from, "production: ");
  // 5 * 60 * 1000 + 1000 = 301000 ms, one second past the limit. The clock may move only after the
  // log line has been seen; moved earlier, the question would begin at the later time and still
  // have its five minutes ahead.
  now += 5 * 60 * 1000 + 1000;
  auto answer = asked.get();
  // Done after get(), because the asking thread needs the moved clock until it has given up.
  base::setClockForTest({});
  EXPECT_FALSE(answer.ok);
  // Differs from the text for a cancelled question: here the agent is still there and is told to
  // explain the command to the person.
  EXPECT_EQ(answer.text,
            "this computer is marked production; the person did not answer within 5 minutes, so nothing ran. Tell "
            "them what you want to run and why, and that Tessary shows it for their yes.");
  EXPECT_EQ(logEvents(), (std::vector<std::string>{"proposed", "expired"}));
}

}  // namespace
}  // namespace tessary::machines
