// bxbundle at the process boundary: the built executable is run with argument vectors, and what
// it writes is checked by its exit status, its output and the system's own extraction chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/signature.h"
#include "platform/process.h"
#include "stream/records.h"
#include "support/test_util.h"
#include "tools/bundle_writer.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left behind. The status stays -1 when the program could not be started
// or was ended by a signal, so a crash can never pass for the status 1 that the failure tests
// expect.
struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// One key pair is made per suite and shared, because RSA key generation is slow; everything else
// lives in a folder that each test gets for itself. A test must therefore leave the shared keys
// unchanged, or the tests after it would work with different ones.
class BxbundleTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists. The base path is taken here, while TMPDIR still
  // has its original value, since SetUp later points the variable into a test's own folder.
  static void SetUpTestSuite() {
    base_ = new fs::path(fs::temp_directory_path());
    keyDir_ = new TempDir(base_->string(), "bxbundle-test");
    // The size of 2048 bits matters beyond this call: the keygen test computes the length of the
    // public key file from it.
    ToolRun made = Bxbundle({"keygen", "--private", *keyDir_ / "key.der", "--public",
                             *keyDir_ / "key.pub", "--bits", "2048"});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  static void TearDownTestSuite() {
    delete keyDir_;
    delete base_;
  }

  // googletest skips the test body after a fatal failure in here, so the tests can rely on the
  // three paths being in place.
  void SetUp() override {
    // With an empty path, dir_ / "scratch" would be the relative "scratch", and the test would
    // write into the working directory.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // verify makes its scratch folder here, so a leftover one is seen.
    scratch_ = dir_ / "scratch";
    // The folder has to be there before TMPDIR names it, and ScratchIsEmpty needs it too:
    // fs::is_empty throws for a path that does not exist.
    fs::create_directories(scratch_);
    setenv("TMPDIR", scratch_.c_str(), 1);
  }
  // Puts the suite's own temporary folder back before temp_ is destroyed, so TMPDIR is not left
  // naming a folder of a finished test.
  void TearDown() override { setenv("TMPDIR", base_->c_str(), 1); }

  // Runs the tool with the given arguments and waits for it to end. Output goes to a file and not
  // to a pipe: it is read after the wait, and a tool that filled a pipe nobody was reading would
  // block forever.
  static ToolRun Bxbundle(std::vector<std::string> args) {
    // By convention the first element of an argument vector is the program itself, so callers pass
    // just the command and its options.
    args.insert(args.begin(), BXBUNDLE_PATH);
    // mkstemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal. The path is fixed to /tmp and ignores TMPDIR, keeping this file out of
    // the scratch folder that the tests inspect.
    char name[] = "/tmp/bxbundle-output-XXXXXX";
    int fd = mkstemp(name);
    // The name goes at once while the open descriptor keeps the file alive, so no path out of this
    // function, nor a crash of the test, leaves it behind.
    unlink(name);
    ToolRun run;
    pid_t pid = 0;
    SpawnOptions options;
    options.standardOutput = fd;
    // Both streams land in one file, so a test can look for a message without knowing which stream
    // carries it.
    options.errorToOutput = true;
    if (SpawnWithOptions(args, &pid, options) == 0) {
      int raw = WaitProcess(pid);
      // Just a normal exit yields a status of 0 or more. A failed wait (negative) and death by a
      // signal both become -1.
      run.status = (raw >= 0 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    }
    // The child wrote through a descriptor that shares its file offset with this one, so the
    // position now stands behind the last byte written. Without the rewind the loop would read
    // nothing.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    // read gives 0 at the end and -1 on an error; both end the loop and keep what was read so far.
    // The explicit length lets NUL bytes in the output survive.
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) run.output.append(buffer, got);
    close(fd);
    return run;
  }

  static std::string PrivateKey() { return *keyDir_ / "key.der"; }
  static std::string PublicKey() { return *keyDir_ / "key.pub"; }
  // The name is joined without being normalised: Path("./k") keeps its "./", which the cases about
  // two spellings of one file depend on. It must be relative, as an absolute name would replace
  // dir_ altogether.
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // A folder with nested folders, an empty file, a large file and a nested signed archive.
  void MakeSourceFolder() {
    // The inner archive is made first because a copy of it goes into src at the end. The folder
    // "inner" and its archive stay beside src, so packing src picks up the copy alone.
    fs::create_directories(dir_ / "inner/docs");
    WriteFile(dir_ / "inner/docs/readme.txt", "inside the nested archive\n");
    // A failure here leaves this helper but not the test that called it, which then goes on
    // without a complete src folder; the first message is the one to read.
    ASSERT_EQ(Bxbundle({"archive", "--folder", Path("inner"), "--out", Path("inner.p2.l2"), "--key",
                        PrivateKey()})
                  .status,
              0);
    fs::create_directories(dir_ / "src/bin");
    fs::create_directories(dir_ / "src/lib/empty-folder");
    WriteFile(dir_ / "src/bin/run.sh", "#!/bin/sh\necho hi\n");
    // "add" keeps the read and write bits the file already has; the default option would replace
    // them.
    fs::permissions(dir_ / "src/bin/run.sh",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    WriteFile(dir_ / "src/lib/zero", "");
    std::string big(700000, '\0');
    // A fixed pattern instead of random data, so every run packs the same bytes. Positions 0, 1
    // and 2 give 0, 989 and 1979, whose low bytes are 0, 221 and 187. The pattern contains NUL
    // bytes too, which content handled as a C string would not survive.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    WriteFile(dir_ / "src/lib/big.bin", big);
    // The nested archive sits in lib on purpose: its entries are expected at the root of the
    // extracted folder, not below lib.
    fs::copy_file(dir_ / "inner.p2.l2", dir_ / "src/lib/payload.p2.l2");
  }

  // Every file below the folder with its content, and every folder (as "<folder>").
  static std::map<std::string, std::string> Tree(const fs::path& root) {
    // The iterator's order is unspecified, but a map sorts by key, so two trees can be compared
    // with == and a missing or an extra path shows up as well as changed content. Permissions are
    // not recorded; tests that care about them check them separately.
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      std::string relative = fs::relative(item.path(), root).string();
      tree[relative] = item.is_directory() ? "<folder>" : ReadFile(item.path());
    }
    return tree;
  }

  // Meaningful after a run of the tool, when it has had its chance to clean up: a forgotten file
  // or folder below TMPDIR makes this false.
  bool ScratchIsEmpty() const { return fs::is_empty(scratch_); }

  // Pointers, so that both objects are built in SetUpTestSuite and destroyed in TearDownTestSuite
  // rather than during static initialisation and program exit.
  static fs::path* base_;
  static TempDir* keyDir_;
  TempDir temp_{base_->string(), "bxbundle-test"};  // made after SetUpTestSuite set base_
  fs::path dir_;
  fs::path scratch_;
};

fs::path* BxbundleTest::base_ = nullptr;
TempDir* BxbundleTest::keyDir_ = nullptr;

TEST_F(BxbundleTest, HelpForEveryCommand) {
  ToolRun overview = Bxbundle({"--help"});
  EXPECT_EQ(overview.status, 0);
  for (std::string command : {"keygen", "pubkey", "archive", "tail", "params", "launchfile", "lso",
                              "extract", "verify"}) {
    // The two spaces in front and the one behind tie the match to an entry of the command list;
    // for "tail" it looks for "  tail ", which the word inside a longer one does not satisfy.
    EXPECT_NE(overview.output.find("  " + command + " "), std::string::npos) << command;
    ToolRun help = Bxbundle({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means that
    // the output begins with this text.
    EXPECT_EQ(help.output.rfind("Usage: bxbundle " + command + " [options]", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--help"), std::string::npos) << command;
  }
  // No command at all is an error, unlike --help, which ends with 0.
  EXPECT_EQ(Bxbundle({}).status, 1);
  ToolRun unknown = Bxbundle({"pack"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.output.find("unknown command 'pack'"), std::string::npos) << unknown.output;
}

TEST_F(BxbundleTest, KeygenWritesAPrivateFileAndAPublicHexKey) {
  struct stat info {};
  ASSERT_EQ(stat(PrivateKey().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. What remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string hex = ReadFile(PublicKey());
  EXPECT_EQ(hex.size(), 2 * 294 + 1);  // SubjectPublicKeyInfo of a 2048-bit key, then "\n"
  std::optional<bundlekit::Bytes> privateDer = bundlekit::ReadWholeFile(PrivateKey());
  ASSERT_TRUE(privateDer);
  // The public key is derived once more in this process, from the private file, and must equal
  // what the tool wrote, including the newline that ends the file.
  EXPECT_EQ(bundlekit::ToHex(*bundlekit::PublicKeyOf(*privateDer)) + "\n", hex);

  // The public key can be made again from the private one; existing files stay unless --force.
  EXPECT_EQ(Bxbundle({"pubkey", "--private", PrivateKey(), "--public", Path("again.pub")}).status,
            0);
  EXPECT_EQ(ReadFile(Path("again.pub")), hex);
  // The same command as before: the file written by that first run is what makes this one fail.
  ToolRun refused = Bxbundle({"pubkey", "--private", PrivateKey(), "--public", Path("again.pub")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("exists (--force replaces it)"), std::string::npos);
  EXPECT_EQ(
      Bxbundle({"pubkey", "--private", PrivateKey(), "--public", Path("again.pub"), "--force"})
          .status,
      0);
}

TEST_F(BxbundleTest, SignedArchiveRoundTrip) {
  MakeSourceFolder();
  for (std::string format : {"xz", "lzma"}) {
    // The format is part of the archive's name and of the output folder's, because the second pass
    // needs a destination that the first has not filled: extract refuses a folder with something
    // in it.
    std::string archive = Path("app-" + format + ".p2.l2");
    ToolRun packed = Bxbundle({"archive", "--folder", Path("src"), "--out", archive, "--key",
                               PrivateKey(), "--format", format, "--preset", "1"});
    ASSERT_EQ(packed.status, 0) << packed.output;
    EXPECT_NE(packed.output.find("signed"), std::string::npos);

    ToolRun verified =
        Bxbundle({"verify", "--in", archive, "--public-key", PublicKey(), "--quiet"});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("signature verified"), std::string::npos);
    // verify unpacks into a folder below TMPDIR, so this shows that it removed that folder again
    // after a success.
    EXPECT_TRUE(ScratchIsEmpty());

    std::string out = Path("out-" + format);
    ToolRun extracted =
        Bxbundle({"extract", "--in", archive, "--to", out, "--public-key", PublicKey()});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    // An empty file comes back empty, and a nested archive's entries land beside the outer ones.
    std::map<std::string, std::string> expected = Tree(dir_ / "src");
    // The nested archive is unpacked, not kept as a file. Its docs/readme.txt therefore becomes an
    // entry at the root, and the folder docs has to be expected along with it.
    expected.erase("lib/payload.p2.l2");
    expected["docs"] = "<folder>";
    expected["docs/readme.txt"] = "inside the nested archive\n";
    EXPECT_EQ(Tree(out), expected);
    // What was executable on the way in comes out executable, and nothing else does.
    const auto exec = fs::perms::owner_exec;
    // Tree compares content alone, so the mode bits need checks of their own: one file that had
    // the bit and one that did not.
    EXPECT_EQ(fs::status(out + "/bin/run.sh").permissions() & exec, exec);
    EXPECT_EQ(fs::status(out + "/lib/big.bin").permissions() & exec, fs::perms::none);
  }
  // Unsigned archives are reproducible byte for byte.
  ASSERT_EQ(Bxbundle({"archive", "--folder", Path("src"), "--out", Path("u1.p2.l2")}).status, 0);
  // Nothing may differ between the two runs but the output name. The first archive lies beside src
  // and not in it, so the second run sees the same input.
  ASSERT_EQ(Bxbundle({"archive", "--folder", Path("src"), "--out", Path("u2.p2.l2")}).status, 0);
  EXPECT_EQ(ReadFile(Path("u1.p2.l2")), ReadFile(Path("u2.p2.l2")));
}

TEST_F(BxbundleTest, Pack200EntryIsUnpackedOnExtract) {
  fs::create_directories(dir_ / "src");
  WriteFile(dir_ / "src/a.txt", "a");
  WriteFile(dir_ / "packed", "pretend pack200 data");
  // JDK 17 has no unpack200: a stand-in that "unpacks" by copying.
  WriteFile(dir_ / "unpack200", "#!/bin/sh\ncp \"$1\" \"$2\"\n");
  fs::permissions(dir_ / "unpack200", fs::perms::owner_all);
  // The option takes NAME=FILE: the name inside the archive is lib/x.jar, while the data comes
  // from "packed", a file outside the folder being packed.
  ASSERT_EQ(Bxbundle({"archive", "--folder", Path("src"), "--out", Path("p.p2.l2"), "--key",
                      PrivateKey(), "--pack200", "lib/x.jar=" + Path("packed")})
                .status,
            0);
  ToolRun run = Bxbundle({"extract", "--in", Path("p.p2.l2"), "--to", Path("out"), "--public-key",
                          PublicKey(), "--unpack200", Path("unpack200")});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Tree(dir_ / "out"),
            (std::map<std::string, std::string>{
                {"a.txt", "a"}, {"lib", "<folder>"}, {"lib/x.jar", "pretend pack200 data"}}));
}

TEST_F(BxbundleTest, TamperedOrUnsignedArchivesFailVerify) {
  MakeSourceFolder();
  // Without compression, the signed bytes can be searched and changed at known places. Each
  // variant is compressed afterwards, so its xz container is valid and the failure has to come
  // from behind the decompressor.
  ASSERT_EQ(Bxbundle({"archive", "--folder", Path("src"), "--out", Path("plain.stream"), "--key",
                      PrivateKey(), "--format", "none"})
                .status,
            0);
  std::string stream = ReadFile(Path("plain.stream"));
  // The signature block closes the stream, hence the search from the end. Stepping back two bytes
  // covers the type field and its NUL in front of the name, so blockStart - 1 is the last byte
  // before the block.
  std::size_t blockStart = stream.rfind(std::string("bxArcSpBlock_DigitalSignature1")) - 2;

  auto compressed = [&](std::string bytes, const std::string& name) {
    std::optional<bundlekit::Bytes> xz = bundlekit::Compress(
        bundlekit::Bytes(bytes.begin(), bytes.end()), bundlekit::Compression::kXz, 1);
    WriteFile(dir_ / name, std::string(xz->begin(), xz->end()));
    return Path(name);
  };
  // The untouched stream verifies; one changed byte anywhere before the signature block fails:
  // a type field, a path, a NUL, file content, the nested archive's stored bytes.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"untouched", compressed(stream, "ok.p2.l2")}};
  std::size_t content = stream.find("echo hi");
  // The name has 13 characters, so going 30 bytes from its start leaves 17 for the fields between
  // the name and the nested archive's own data.
  std::size_t nested = stream.find("payload.p2.l2") + 30;
  for (std::size_t at :
       {std::size_t{0}, std::size_t{3}, std::size_t{4}, content, nested, blockStart - 1}) {
    std::string tampered = stream;
    // XOR with a nonzero mask changes the byte whatever its value was: the "e" of "echo hi" (0x65)
    // becomes "E" (0x45). The length stays the same, so every other offset still fits.
    tampered[at] ^= 0x20;
    cases.emplace_back("byte " + std::to_string(at),
                       compressed(tampered, "t" + std::to_string(at) + ".p2.l2"));
  }
  for (const auto& [label, path] : cases) {
    ToolRun run = Bxbundle({"verify", "--in", path, "--public-key", PublicKey(), "--quiet"});
    // The untouched stream went through the same compression step as the others. Its success shows
    // that this step is not what makes the changed ones fail.
    EXPECT_EQ(run.status, label == "untouched" ? 0 : 1) << label << "\n" << run.output;
    EXPECT_TRUE(ScratchIsEmpty()) << label;
  }

  // A byte changed in the compressed file, an unsigned archive, another key: all fail.
  std::string file = ReadFile(Path("ok.p2.l2"));
  file[file.size() / 2] ^= 0x01;
  WriteFile(dir_ / "flipped.p2.l2", file);
  ASSERT_EQ(Bxbundle({"archive", "--folder", Path("src"), "--out", Path("unsigned.p2.l2")}).status,
            0);
  // A second, unrelated pair, so that a correctly signed archive meets the wrong key. 1040 bits
  // are accepted, and a small key is quicker to make than the suite's.
  ASSERT_EQ(Bxbundle({"keygen", "--private", Path("other.der"), "--public", Path("other.pub"),
                      "--bits", "1040"})
                .status,
            0);
  // The flipped byte already breaks the compressed stream's check, before any extraction.
  struct Failing {
    std::string archive, key, reason;
  };
  for (const Failing& c :
       {Failing{Path("flipped.p2.l2"), PublicKey(), "is not a compressed archive"},
        Failing{Path("unsigned.p2.l2"), PublicKey(), "the archive failed its check"},
        Failing{Path("ok.p2.l2"), Path("other.pub"), "the archive failed its check"}}) {
    ToolRun run = Bxbundle({"verify", "--in", c.archive, "--public-key", c.key});
    EXPECT_EQ(run.status, 1) << c.archive << " " << c.key << "\n" << run.output;
    EXPECT_NE(run.output.find("bxbundle verify: "), std::string::npos) << run.output;
    // The status is 1 for every kind of failure, so the reason is compared as well; otherwise a
    // case could pass by failing for another cause.
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    EXPECT_TRUE(ScratchIsEmpty());
  }

  // A tail that carries the key refuses a nested archive the wrapper would refuse, unless told
  // not to check.
  std::vector<std::string> tail = {"tail",         "--out", Path("wrapper-tail"), "--app-name", "A",
                                   "--gu-version", "1",     "--public-key",       PublicKey()};
  // The tail has a --gu-version, which calls for these five entries. Just gu2.p2.l2 gets the
  // unsigned archive, so the refusal must name that entry.
  for (std::string entry : {"lzma64", "nativesplash.png", "gu1.p2.l2", "gu2.p2.l2", "gu3.p2.l2"}) {
    tail.insert(
        tail.end(),
        {"--entry", entry + "=" + Path(entry == "gu2.p2.l2" ? "unsigned.p2.l2" : "ok.p2.l2")});
  }
  ToolRun refused = Bxbundle(tail);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("(entry gu2.p2.l2) does not verify with the tail's public key"),
            std::string::npos)
      << refused.output;
  // A refused run must not leave a partial tail that a later step could pick up.
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-tail"));
  // The arguments are otherwise unchanged, so the flag alone turns the refusal into success.
  tail.push_back("--no-verify");
  EXPECT_EQ(Bxbundle(tail).status, 0);
  EXPECT_TRUE(ScratchIsEmpty());

  // extract puts nothing into its destination when the check fails.
  ToolRun extracted = Bxbundle({"extract", "--in", Path("unsigned.p2.l2"), "--to", Path("dest"),
                                "--public-key", PublicKey()});
  EXPECT_EQ(extracted.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "dest"));
}

// extract decodes once into a scratch folder beside --to and moves it there only when the
// archive was whole: a run that the chain ends half-way, after it wrote files, leaves neither
// the destination nor a scratch folder, and its last line says so.
TEST_F(BxbundleTest, ExtractPutsOnlyWholeArchivesInPlace) {
  using bundlekit::FileEntry;
  // "parent" holds nothing but what extract puts there. Since the scratch folder is made beside
  // --to, one check for emptiness covers both it and the destination.
  fs::create_directories(dir_ / "parent");
  // "a" is written, then "a/b" cannot be: a path below a regular file.
  const std::vector<bundlekit::ArchiveEntry> unwritable = {FileEntry("a", "written first"),
                                                           FileEntry("a/b", "never")};
  const std::vector<bundlekit::ArchiveEntry> good = {FileEntry("a", "content")};
  // Builds the archive in process and without a signature, because a real folder could not hold
  // both a file "a" and a path "a/b".
  auto write = [&](const std::vector<bundlekit::ArchiveEntry>& entries, const std::string& name) {
    std::optional<bundlekit::Bytes> xz = bundlekit::BuildCompressedArchive(entries);
    WriteFile(dir_ / name, std::string(xz->begin(), xz->end()));
    return Path(name);
  };
  const std::string bad = write(unwritable, "unwritable.p2.l2");
  std::string cut = ReadFile(write(good, "good.p2.l2"));
  // The last 8 bytes lie behind the entries' data, so the content can still be decoded in full.
  // The run has to fail on the incomplete end, not on a missing file.
  WriteFile(dir_ / "cut.p2.l2", cut.substr(0, cut.size() - 8));  // without the stream footer
  struct Case {
    std::string archive, key, reason;
  };
  for (const Case& c : {Case{bad, "", "could not be placed inside the folder or written"},
                        Case{bad, PublicKey(), "its signature does not verify or is missing"},
                        Case{Path("cut.p2.l2"), "", "ends before its compressed stream does"}}) {
    std::vector<std::string> args = {"extract",           "--in",   c.archive, "--to",
                                     Path("parent/dest"), "--quiet"};
    // An empty key stands for a run without --public-key. The unwritable archive is tried both
    // ways: with a key, the reason expected is the signature, although its second entry could not
    // be written either.
    if (!c.key.empty()) args.insert(args.end(), {"--public-key", c.key});
    ToolRun run = Bxbundle(args);
    EXPECT_EQ(run.status, 1) << c.archive << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nothing was put into " + Path("parent/dest")), std::string::npos)
        << run.output;
    // Doubles as the starting condition of the next case, which uses the same destination.
    EXPECT_TRUE(fs::is_empty(dir_ / "parent")) << c.archive;
  }
  // A whole archive lands in a new folder, or in an empty one that is already there.
  ASSERT_EQ(Bxbundle({"extract", "--in", Path("good.p2.l2"), "--to", Path("parent/dest")}).status,
            0);
  fs::create_directories(dir_ / "empty");
  // The trailing slash matters for a tool that works beside --to: the parent_path of "empty/" is
  // "empty" itself, not the folder above it.
  ASSERT_EQ(Bxbundle({"extract", "--in", Path("good.p2.l2"), "--to", Path("empty/")}).status, 0);
  for (const char* to : {"parent", "empty"}) {
    std::map<std::string, std::string> expected = {{"a", "content"}};
    // "parent" received a new folder dest, so the paths are one level deeper there; "empty" was
    // the destination itself and holds the file directly.
    if (std::string(to) == "parent") expected = {{"dest", "<folder>"}, {"dest/a", "content"}};
    EXPECT_EQ(Tree(dir_ / to), expected) << to;
  }
}

TEST_F(BxbundleTest, BadInputEndsWithStatusOneAndAReason) {
  MakeSourceFolder();
  WriteFile(dir_ / "not-a-key", "hello");
  // Valid hexadecimal, but the four bytes are no key. It gets past the decoding at which "hello"
  // already fails, and so reaches the later check.
  WriteFile(dir_ / "hex-not-key", "00112233\n");
  // The case that names one file twice uses --force, so it works on a copy. If its check failed,
  // the key shared by the suite would still be intact.
  fs::copy_file(PrivateKey(), dir_ / "copy.der");
  std::string whole = ReadFile(dir_ / "inner.p2.l2");
  // The first half keeps the start of the compressed stream, so the file is recognised as an
  // archive and the reason becomes the early end. "not-a-key" covers the other reason.
  WriteFile(dir_ / "cut.p2.l2", whole.substr(0, whole.size() / 2));
  fs::create_directories(dir_ / "occupied");
  // Serves two cases: it makes "occupied" a folder that is not empty, and as a regular file it
  // cannot be the parent folder of an output.
  WriteFile(dir_ / "occupied/file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"archive", "--folder", Path("missing"), "--out", Path("x.p2.l2")},
       "cannot read the folder"},
      {{"archive", "--folder", Path("src"), "--out", Path("x.p2.l2"), "--key", Path("not-a-key")},
       "not an RSA private key"},
      {{"archive", "--folder", Path("src"), "--out", Path("x.p2.l2"), "--key", Path("nokey")},
       "cannot read the private key"},
      {{"archive", "--folder", Path("src"), "--out", Path("x.p2.l2"), "--key", PublicKey()},
       "not an RSA private key"},
      {{"archive", "--folder", Path("src"), "--out", Path("occupied/file/x.p2.l2")},
       "cannot create"},
      {{"archive", "--folder", Path("src")}, "--out is required"},
      {{"archive", "--folder", Path("src"), "--out", Path("x.p2.l2"), "--nested",
        "n.p2.l2=" + Path("not-a-key")},
       "is not a compressed archive"},
      {{"archive", "--folder", Path("src"), "--out", Path("src/lib/again.p2.l2")},
       "lies inside the folder being packed"},
      {{"archive", "--folder", Path("src"), "--out", Path("x"), "--level", "3"},
       "unknown option --level"},
      {{"archive", "--folder", Path("src"), "--out", Path("x"), "--preset", "12"},
       "--preset must be 0 to 9"},
      {{"archive", "--folder", Path("src"), "--out", Path("x"), "--pack200", "../up=f"},
       "relative entry path"},
      {{"archive", "--folder", Path("src"), "--out"}, "--out needs a value"},
      {{"keygen", "--private", Path("k"), "--public", Path("p"), "--bits", "1024"},
       "--bits must be"},
      {{"keygen", "--private", Path("k"), "--public", Path("k")}, "name one file"},
      {{"keygen", "--private", Path("k"), "--public", Path("./k"), "--bits", "1040"},
       "name one file"},
      {{"pubkey", "--private", Path("copy.der"), "--public", Path("./copy.der"), "--force"},
       "name one file"},
      {{"keygen", "--private", PrivateKey(), "--public", Path("p"), "--bits", "2048"}, "exists"},
      {{"verify", "--in", Path("missing.p2.l2"), "--public-key", PublicKey()}, "cannot read"},
      {{"verify", "--in", Path("x"), "--public-key", Path("not-a-key")}, "not a public key file"},
      {{"verify", "--in", Path("x")}, "--public-key is required"},
      {{"tail", "--out", Path("t"), "--app-name", "A", "--gu-version", "1.2"}, "whole number"},
      {{"tail", "--out", Path("t"), "--app-name", "A", "--app-version", "+5"}, "whole number"},
      // The folder search splits version folder names at "-"; a "/" would move the master folder.
      {{"tail", "--out", Path("t"), "--app-name", "My-App"}, "--app-name must be a name without"},
      {{"tail", "--out", Path("t"), "--app-name", "../A", "--launcher"}, "--app-name must be"},
      {{"tail", "--out", Path("t"), "--app-name", ""}, "--app-name must be"},
      {{"tail", "--out", Path("t"), "--app-name", "A", "--launcher", "--entry",
        "bxArcSpBlock_DigitalSignature1=" + Path("src/bin/run.sh")},
       "the signature block's name"},
      {{"archive", "--folder", Path("src"), "--out", Path("x.p2.l2"), "--pack200",
        "bxArcSpBlock_DigitalSignature1=" + Path("src/bin/run.sh")},
       "the signature block's name"},
      {{"tail", "--out", Path("t"), "--app-name", "A", "--public-key", Path("hex-not-key")},
       "not an RSA public key"},
      {{"extract", "--in", Path("x"), "--to", Path("occupied")}, "must be an empty folder"},
      // Without a key nothing but the compression shows a broken archive: it must not pass.
      {{"extract", "--in", Path("not-a-key"), "--to", Path("e1")}, "is not a compressed archive"},
      {{"extract", "--in", Path("cut.p2.l2"), "--to", Path("e2")}, "ends before its compressed"},
      {{"verify", "--in", Path("cut.p2.l2"), "--public-key", PublicKey()},
       "ends before its compressed"},
      {{"tail", "--out", Path("t"), "--app-name", "A", "--gu-version", "3", "--entry",
        "lzma64=" + Path("src/bin/run.sh")},
       "call for 5 entries"},
      {{"tail", "--out", Path("t"), "--app-name", "A", "--app-version", "1", "--entry",
        "a=" + Path("missing"), "--entry", "b=" + Path("missing")},
       "cannot read"},
      {{"launchfile", "--out", Path("l"), "--class", "M", "--version", "4", "--jvm-option", "-X"},
       "needs --version 5 or later"},
      {{"launchfile", "--out", Path("l"), "--class", "M", "--version", "7"},
       "--version must be 1 to 6"},
      // Read back as a 32-bit number, 2^32 + 512 would become -Xmx512m.
      {{"launchfile", "--out", Path("l"), "--class", "M", "--jvm-mem", "4294967808"},
       "takes megabytes"},
      {{"params", "--out", Path("p"), "--param", "novalue"}, "takes NAME=VALUE"},
  };
  // The cases run in order in one folder, so an output wrongly written by one would be visible to
  // those after it and to the checks below.
  for (const Case& c : cases) {
    ToolRun run = Bxbundle(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(run.status, 1) << shown << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << shown << "\n" << run.output;
    // The message starts with the command it belongs to, which is the first argument of each case.
    EXPECT_NE(run.output.find("bxbundle " + c.args[0] + ": "), std::string::npos) << run.output;
  }
  // No half-written outputs or temporary files were left behind.
  for (const auto& item : fs::directory_iterator(dir_)) {
    // This looks at the test folder's top level, where nearly all outputs of the cases were to go.
    EXPECT_EQ(item.path().filename().string().find(".tmp-"), std::string::npos) << item.path();
    EXPECT_NE(item.path().filename(), "x.p2.l2");
    EXPECT_NE(item.path().filename(), "t");
  }
  // "k" was named by the keygen runs that had to be refused, so no private key may exist there.
  EXPECT_FALSE(fs::exists(dir_ / "k"));
  EXPECT_FALSE(fs::exists(dir_ / "e1"));
  // pubkey was told to write over its own input with --force. Equal bytes show that it refused
  // before opening the file for writing.
  EXPECT_EQ(ReadFile(dir_ / "copy.der"), ReadFile(PrivateKey()));
  EXPECT_TRUE(ScratchIsEmpty());
}

// Each command that writes a file of a bundle writes the bytes its reader expects.
TEST_F(BxbundleTest, TailParamsAndLaunchFileForABundle) {
  using namespace std::string_literals;
  MakeSourceFolder();
  fs::create_directories(dir_ / "App.app/Contents/MacOS");
  fs::create_directories(dir_ / "App.app/Contents/Resources");
  WriteFile(dir_ / "exe", "#!/bin/true\n");
  std::string key = ReadFile(PublicKey());
  // The file ends with a newline, but the tail stores the bare hex digits.
  key.pop_back();
  // The same public key in the PKCS #1 form.
  UseTomMath();
  // libtomcrypt does its RSA arithmetic through a registered math library, so UseTomMath has to
  // come before the import.
  std::optional<bundlekit::Bytes> privateDer = bundlekit::ReadWholeFile(PrivateKey());
  ASSERT_TRUE(privateDer);
  rsa_key rsa{};
  ASSERT_EQ(rsa_import(privateDer->data(), privateDer->size(), &rsa), CRYPT_OK);
  bundlekit::Bytes pkcs1(4096);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written. The
  // resize below depends on it; otherwise the hex text would end in thousands of zeros.
  unsigned long pkcs1Size = pkcs1.size();
  ASSERT_EQ(rsa_export(pkcs1.data(), &pkcs1Size, PK_PUBLIC, &rsa), CRYPT_OK);
  rsa_free(&rsa);
  pkcs1.resize(pkcs1Size);
  // Guards the launcher case further down: were the two encodings equal, it would not show that
  // the tool converts one into the other.
  ASSERT_NE(bundlekit::ToHex(pkcs1), key);
  WriteFile(dir_ / "pkcs1.pub", bundlekit::ToHex(pkcs1));

  const std::string wrapper = Path("App.app/Contents/MacOS/wrapper");
  std::vector<std::string> wrapperTail = {
      "tail",         "--out", wrapper,        "--executable", Path("exe"),    "--app-name", "Demo",
      "--gu-version", "4",     "--public-key", PublicKey(),    "--update-url", "D"};
  for (std::string entry : {"lzma64", "nativesplash.png", "gu1.p2.l2", "gu2.p2.l2", "gu3.p2.l2"}) {
    // This tail carries the public key, so the nested archives have to verify with it. inner.p2.l2
    // was signed with the matching private key.
    wrapperTail.insert(wrapperTail.end(), {"--entry", entry + "=" + Path("inner.p2.l2")});
  }
  const std::string params = Path("App.app/Contents/Resources/AppParams.excludefromsigning");
  // The same text as in src/bin/run.sh. It has 18 bytes, which is the length that the mixed tail
  // states in front of it.
  const std::string script = "#!/bin/sh\necho hi\n";
  // The expected bytes contain NULs, so the literals carry the s suffix, which keeps their full
  // length; a plain literal would end at its first NUL. A digit after a NUL starts a new literal,
  // because "\00" would be read as one octal escape and lose the digit.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string file;
    std::string bytes;
    bool startOnly;  // `bytes` is how the file begins (the entries follow)
  } cases[] = {
      {"a wrapper with its tail behind the marker", wrapperTail, wrapper,
       ReadFile(Path("exe")) + BytesFromHex(kTailMarkerHex) +
           "Demo\0\0\0"
           "4\0"
           "0\0"s +
           key +
           "\0"
           "0\0perm_user\0\0\0D\0"
           "0\0lzma64\0"s,
       true},
      {"a params file, the pairs in their order",
       {"params", "--out", params, "--param", "update_url=http://127.0.0.1:1/u", "--param-base64",
        "splash_image=" + Path("src/bin/run.sh"), "--param", "jre_name=jre"},
       params,
       BytesFromHex(kParamsMarkerHex) + "3\0update_url\0http://127.0.0.1:1/u\0splash_image\0"s +
           bundlekit::Base64Encode(bundlekit::Bytes(script.begin(), script.end())) +
           "\0jre_name\0jre\0"s,
       false},
      // "--help" as the value of an option is that value, not a request for help.
      {"a launch file of version 3",
       {"launchfile", "--out", Path("BrindlexLaunch"), "--version", "3", "--class", "demo.Main",
        "--app-name", "Demo", "--jvm-mem", "256", "--classpath", "lib/app.jar", "--extra-arg", "-v",
        "--extra-arg", "--help", "--jre-compat-class", "demo.Compat"},
       Path("BrindlexLaunch"),
       "3\0demo.Main\0\0Demo\0\0"
       "0\0"
       "256\0"
       "0\0"
       "1\0lib/app.jar\0"
       "2\0-v\0--help\0demo.Compat\0"s,
       false},
      // A public key file in the PKCS #1 form still puts the SubjectPublicKeyInfo into the tail.
      {"a launcher's tail",
       {"tail", "--out", Path("Tail"), "--launcher", "--app-name", "Demo", "--public-key",
        Path("pkcs1.pub")},
       Path("Tail"),
       "Demo\0\0\0\0"
       "0\0"s +
           key +
           "\0"
           "0\0perm_user\0\0\0"s,
       false},
      // Entries of the three kinds stay in the order given, whichever option names them.
      {"a tail with mixed entries",
       {"tail", "--out", Path("Mixed"), "--launcher", "--app-name", "Demo", "--entry",
        "a=" + Path("src/lib/zero"), "--folder-entry", "d", "--pack200-entry",
        "d/p=" + Path("inner/docs/readme.txt"), "--entry", "d/b=" + Path("src/bin/run.sh")},
       Path("Mixed"),
       "Demo\0\0\0\0"
       "0\0\0"
       "0\0perm_user\0\0\0"
       "0\0a\0"
       "0\0"
       "1\0d\0"
       "2\0d/p\0"
       "26\0inside the nested archive\n"
       "0\0d/b\0"
       "18\0"s +
           script,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun run = Bxbundle(c.args);
    // Fatal, since comparing the file of a failed run would just add a second, misleading message.
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string bytes = ReadFile(c.file);
    // An output shorter than the expected beginning fails as well: substr then returns all there
    // is, which is not equal.
    EXPECT_EQ(c.startOnly ? bytes.substr(0, c.bytes.size()) : bytes, c.bytes);
  }
  // "exe" was written here without being made executable, so the bit on the wrapper is the tool's
  // own doing.
  EXPECT_EQ(fs::status(wrapper).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

}  // namespace
