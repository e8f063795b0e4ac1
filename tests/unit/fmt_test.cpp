/*
 * Checks the source formatter at two levels: as a function from text to text, and as the command
 * that rewrites files on disk. The text checks compare a table of small inputs with their exact
 * layout, then run over the fixture folder, once as stored and once with the indentation stripped.
 * The command checks work in a fresh temporary folder and look at what the run leaves behind: exit
 * status, message on stderr, file contents, mode, links and the number of files.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/driver.h"
#include "driver/tools.h"

namespace {

// The text from format_source is released with free, so it is copied into a std::string first and
// the tests have nothing to release.
std::string format(const std::string& text) {
    char* out = format_source(text.c_str());
    std::string result = out;
    free(out);
    return result;
}

// The label in what is printed only when a check fails. The expected text must itself be in final
// layout, because it is also used as an input.
struct LayoutCase {
    const char* what;
    const char* input;
    const char* expected;
};

// A level is two spaces. In the continuation case the call stands at level 1, so b, moves to 2 + 4
// = 6 spaces, while c) already has 12, more than 6, and keeps them. A lambda opened inside
// brackets is different: its body goes one level in, as a block, not two as a continuation.
const LayoutCase layout_cases[] = {
    {"empty text", "", ""},
    {"only blank lines", "\n  \n\t\n", ""},
    {"a final newline is added", "x = 1", "x = 1\n"},
    {"three blank lines become two; none at the start or end",
     "\n\nx = 1\n\n\n\ny = 2\n\n\n", "x = 1\n\n\ny = 2\n"},
    {"tabs and carriage returns", "if a then\r\n\t\tb()\t \r\n\tend\r\n", "if a then\n  b()\nend\n"},
    {"one-line if and fn keep the level", "fn f() return 1 endfn\nif a then b() end\nc()\n",
     "fn f() return 1 endfn\nif a then b() end\nc()\n"},
    {"choose: is one level in, its statements two",
     "choose x\nis 1 then\na()\nis 2 then\nb()\nelse\nc()\nend\nd()\n",
     "choose x\n  is 1 then\n    a()\n  is 2 then\n    b()\n  else\n    c()\nend\nd()\n"},
    {"elseif and else stand at the if's level", "if a then\nb()\nelseif c then\nd()\nelse\ne()\nend\n",
     "if a then\n  b()\nelseif c then\n  d()\nelse\n  e()\nend\n"},
    {"until inside a line closes nothing; at its start it closes a repeat",
     "for i = 0 until n do\nrepeat\nx()\nuntil done\nend\ny()\n",
     "for i = 0 until n do\n  repeat\n    x()\n  until done\nend\ny()\n"},
    {"a repeat on one line closes at its until; a range's until inside it does not",
     "repeat x() until done\nrepeat for i = 0 until n do x() end until done\ny()\n",
     "repeat x() until done\nrepeat for i = 0 until n do x() end until done\ny()\n"},
    {"modifiers before struct; extern fn opens nothing",
     "hidden packed struct P\nx: i32\nendstruct\nextern \"libc.so.6\" fn puts(s: *u8): i32\nstdcall fn f()\ny()\nendfn\n",
     "hidden packed struct P\n  x: i32\nendstruct\nextern \"libc.so.6\" fn puts(s: *u8): i32\nstdcall fn f()\n  y()\nendfn\n"},
    {"continuation lines: two levels deeper, or further when indented further",
     "fn f()\ncall(a,\nb,\n            c)\nd()\nendfn\n",
     "fn f()\n  call(a,\n      b,\n            c)\n  d()\nendfn\n"},
    {"words inside brackets, literals and comments open nothing",
     "g(if, while)\nx = \"if a then\"\nc = 'f'\ny = 1 // for i\nz()\n",
     "g(if, while)\nx = \"if a then\"\nc = 'f'\ny = 1 // for i\nz()\n"},
    {"an escaped quote does not end a literal", "x = \"a\\\" if\"\ny()\n", "x = \"a\\\" if\"\ny()\n"},
    {"closers at level 0 pop nothing", "end\nendfn\n  x()\nif a then\nb()\nend\n",
     "end\nendfn\nx()\nif a then\n  b()\nend\n"},
    {"interface methods have no bodies", "interface Shape\nfn area(self): f64\nfn name(self): str\nendinterface\nx()\n",
     "interface Shape\n  fn area(self): f64\n  fn name(self): str\nendinterface\nx()\n"},
    {"a lambda's body is a block of its own", "fn f()\nvar g = fn(x: i32): i32\nreturn x\nendfn\ny()\nendfn\n",
     "fn f()\n  var g = fn(x: i32): i32\n    return x\n  endfn\n  y()\nendfn\n"},
    {"a lambda inside a call's brackets", "r = map(xs, fn(x: i32): i32\nif x then\nreturn 1\nend\nreturn x\nendfn)\ny()\n",
     "r = map(xs, fn(x: i32): i32\n  if x then\n    return 1\n  end\n  return x\nendfn)\ny()\n"},
    {"function types open nothing",
     "var f: fn(i32): i32 = g\nvar h: fn() = k\nvar p: *fn()\nvar m: Map<str, fn()>\nq = p as fn()\nx()\n",
     "var f: fn(i32): i32 = g\nvar h: fn() = k\nvar p: *fn()\nvar m: Map<str, fn()>\nq = p as fn()\nx()\n"},
    {"a lambda without parameters", "each(xs, fn()\nprint(1)\nendfn)\ngo = fn()\ntick()\nendfn\n",
     "each(xs, fn()\n  print(1)\nendfn)\ngo = fn()\n  tick()\nendfn\n"},
    {"a lambda whose endfn hides in a continuation ends with its brackets",
     "each(xs, fn(x: i32)\nprint(x,\n1) endfn)\nif a then\nb()\nend\n",
     "each(xs, fn(x: i32)\n  print(x,\n      1) endfn)\nif a then\n  b()\nend\n"},
    {"shader sections", "shader S\nuniforms\nt: f32\nenduniforms\nfragment\nc = t\nendfragment\nendshader\nx()\n",
     "shader S\n  uniforms\n    t: f32\n  enduniforms\n  fragment\n    c = t\n  endfragment\nendshader\nx()\n"},
    {"the word shader alone opens nothing", "shader\nx()\n", "shader\nx()\n"},
};

TEST(Format, LaysOutEachRule) {
    for (const LayoutCase& c : layout_cases) {
        EXPECT_EQ(format(c.input), c.expected) << c.what;
        // Formatting must settle after one pass: text already laid out has to come back byte for
        // byte.
        EXPECT_EQ(format(c.expected), c.expected) << c.what << " (formatted again)";
    }
}

// The names in a folder. (readdir fails in the 32-bit build on file systems
// whose directory offsets do not fit in 32 bits, so ls is asked instead.)
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    // The -A option lists names that start with a dot but not the entries . and .., so a hidden
    // leftover file is counted too.
    std::string command = "ls -A '" + dir + "'";
    FILE* ls = popen(command.c_str(), "r");
    // If ls cannot be started the list is empty, which the fixture test reports through its count
    // of files seen.
    if (!ls) return names;
    char line[4096];
    while (fgets(line, sizeof line, ls)) {
        std::string name = line;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    pclose(ls);
    return names;
}

std::string read_text(const std::string& path) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixtures are in the standard layout and hold no continuation line that
// is indented further than it needs, so their indentation follows from their
// words alone.
TEST(Format, FixturesKeepTheirLayoutAndRegainIt) {
    std::string folder = CORVC_SOURCE_DIR "/tests/fmt";
    int seen = 0;
    for (const std::string& name : list_dir(folder)) {
        // The length test comes first: it keeps size() - 3 from wrapping round on very short
        // names, and it skips a file called just .cv.
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".cv") != 0) continue;
        std::string text = read_text(folder + "/" + name);
        EXPECT_EQ(format(text), text) << name;
        std::string flat;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // A line of blanks alone has no first character to find and becomes an empty line, so
            // the number of lines stays the same.
            size_t start = line.find_first_not_of(" \t");
            flat += (start == std::string::npos ? "" : line.substr(start)) + "\n";
        }
        EXPECT_EQ(format(flat), text) << name << " without its indentation";
        seen++;
    }
    // Without this the test would pass on an empty or unreadable folder, having compared nothing.
    EXPECT_GT(seen, 0);
}

// ---- writing back -------------------------------------------------------------

class FmtFiles : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/corvc-fmt-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string write(const char* name, const std::string& text) {
        std::string path = dir + "/" + name;
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    size_t files_in_dir() { return list_dir(dir).size(); }
    int fmt(const std::string& path) {
        // The list holds just the path, with no command name before it, and the count passed is 1
        // to match.
        char* argv[] = {(char*)path.c_str(), nullptr};
        return cmd_fmt(1, argv);
    }
};

const char unformatted[] = "fn f()\nif a then\nb()\nend\nendfn\n";
const char formatted[] = "fn f()\n  if a then\n    b()\n  end\nendfn\n";

TEST_F(FmtFiles, AFailedWriteLeavesTheSourceWhole) {
    std::string text;
    // Forty copies of 31 bytes make 1240 bytes, and 1560 once indented, so the output is sure to
    // pass the 1000-byte limit. The file is written before the limit is lowered.
    for (int i = 0; i < 40; i++) text += unformatted;
    std::string path = write("big.cv", text);
    // Writes past 1000 bytes fail as on a full disk.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // Only the soft limit goes down. The hard one stays, so the old value can be put back without
    // privileges.
    limit.rlim_cur = 1000;
    // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write returns an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    testing::internal::CaptureStderr();
    int status = fmt(path);
    std::string err = testing::internal::GetCapturedStderr();
    // The limit is lifted before the signal's handler returns, so no write can meet the limit with
    // the default action in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "corvc fmt: cannot write '" + path + "'\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(read_text(path) == text) << "the source was changed";
    EXPECT_EQ(files_in_dir(), 1u) << "the temporary file is left behind";
}

TEST_F(FmtFiles, ModeAndSymbolicLinksAreKept) {
    std::string path = write("a.cv", unformatted);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string link = dir + "/link.cv";
    // The target is relative to the link's own folder, not to the working directory.
    ASSERT_EQ(symlink("a.cv", link.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fmt(link), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvc fmt: formatted " + link + "\n");
    struct stat info;
    // lstat describes the link itself, where stat would follow it and hide a link replaced by a
    // plain file.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions to compare.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_text(path), formatted);
    // The source and its link are the two; a third would be a leftover.
    EXPECT_EQ(files_in_dir(), 2u);
}

}  // namespace
