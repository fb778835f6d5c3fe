// The launch file and the LSO file built and read back: each version's fields, the limits, lists
// longer than a reader keeps and counts larger than the file.
#include "launch/launch_file.h"

#include <gtest/gtest.h>

#include "stream/format_test_support.h"
#include "stream/records.h"

namespace {

LaunchFile Sample(int version) {
  LaunchFile f;
  f.version = version;
  f.mainClass = "com.example.Main";
  f.classOnUpdate = "com.example.OnUpdate";
  f.appName = "MyApp";
  f.osIcns = "app.icns";
  f.urlRequired = true;
  f.jvmMemMb = 512;
  f.jvmStackMb = 64;
  f.classpath = {"lib/a.jar", "", "lib/b.jar"};
  f.extraArgs = {"--one", "two words"};
  f.jreCompatibilityClass = "com.example.Compat";
  f.postInstallClass = "com.example.Post";
  f.preUninstallClass = "com.example.Pre";
  f.appJvmOptions = {"-Da=1"};
  f.mustFork = true;
  return f;
}

LaunchFileRead ReadBack(const std::vector<uint8_t>& bytes) {
  MemoryFile file(bytes);
  return ReadLaunchFile(file.get());
}

void ExpectSame(const LaunchFile& read, const LaunchFile& want, int version) {
  EXPECT_EQ(read.version, version);
  EXPECT_EQ(read.mainClass, want.mainClass);
  EXPECT_EQ(read.classOnUpdate, want.classOnUpdate);
  EXPECT_EQ(read.appName, want.appName);
  EXPECT_EQ(read.osIcns, want.osIcns);
  EXPECT_EQ(read.urlRequired, want.urlRequired);
  EXPECT_EQ(read.jvmMemMb, want.jvmMemMb);
  EXPECT_EQ(read.jvmStackMb, want.jvmStackMb);
  EXPECT_EQ(read.classpath, want.classpath);
  EXPECT_EQ(read.extraArgs, want.extraArgs);
  // Fields of later versions are not in the file and read as their defaults.
  const LaunchFile none;
  EXPECT_EQ(read.jreCompatibilityClass, version >= 3 ? want.jreCompatibilityClass : "");
  EXPECT_EQ(read.postInstallClass, version >= 4 ? want.postInstallClass : "");
  EXPECT_EQ(read.preUninstallClass, version >= 4 ? want.preUninstallClass : "");
  EXPECT_EQ(read.appJvmOptions, version >= 5 ? want.appJvmOptions : none.appJvmOptions);
  EXPECT_EQ(read.mustFork, version >= 6 && want.mustFork);
}

TEST(LaunchFileFormat, EachVersionReadsBackWithItsFields) {
  for (int version = kMinLaunchFileVersion; version <= kMaxLaunchFileVersion; ++version) {
    SCOPED_TRACE(version);
    const LaunchFile want = Sample(version);
    std::string error;
    const std::optional<std::vector<uint8_t>> bytes = BuildLaunchFile(want, &error);
    ASSERT_TRUE(bytes) << error;
    const LaunchFileRead read = ReadBack(*bytes);
    ExpectSame(read.file, want, version);
    EXPECT_EQ(read.classpath.count, 3);
    EXPECT_EQ(read.classpath.readBeforeEnd, 3u);
    EXPECT_EQ(read.classpath.dropped, 0u);
  }
  // Empty texts and lists, and the longest text the plain-file reader gives back whole.
  LaunchFile longest = Sample(kMaxLaunchFileVersion);
  longest.mainClass = std::string(1022, 'c');
  longest.classpath = {std::string(1022, 'p')};
  LaunchFile empty;
  for (const LaunchFile& want : {longest, empty}) {
    const std::optional<std::vector<uint8_t>> bytes = BuildLaunchFile(want);
    ASSERT_TRUE(bytes);
    ExpectSame(ReadBack(*bytes).file, want, kMaxLaunchFileVersion);
  }
}

TEST(LaunchFileFormat, WhatNoReaderCouldGiveBackIsRefused) {
  const struct {
    const char* what;
    void (*change)(LaunchFile&);
    std::string_view error;
  } cases[] = {
      {"version 0", [](LaunchFile& f) { f.version = 0; }, "version must be 1 to 6"},
      {"version 7", [](LaunchFile& f) { f.version = 7; }, "version must be 1 to 6"},
      {"long class", [](LaunchFile& f) { f.mainClass = std::string(1023, 'c'); },
       "launch file: a field of 1023 bytes"},
      {"NUL in an entry", [](LaunchFile& f) { f.extraArgs = {std::string("a\0b", 3)}; },
       "launch file: a field cannot hold a NUL"},
  };
  for (const auto& c : cases) {
    LaunchFile f = Sample(kMaxLaunchFileVersion);
    c.change(f);
    std::string error;
    EXPECT_FALSE(BuildLaunchFile(f, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

TEST(LaunchFileFormat, ListsBeyondTheCapacityOrTheFileKeepTheFieldsAfterThemInPlace) {
  // More class path entries than a reader keeps: the rest is read and counted, so the extra
  // arguments behind the list are still found.
  LaunchFile many = Sample(kMaxLaunchFileVersion);
  many.classpath.assign(kLaunchListCapacity + 3, "x.jar");
  const LaunchFileRead read = ReadBack(BuildLaunchFile(many).value());
  EXPECT_EQ(read.file.classpath.size(), kLaunchListCapacity);
  EXPECT_EQ(read.classpath.dropped, 3u);
  EXPECT_EQ(read.file.extraArgs, many.extraArgs);
  EXPECT_EQ(read.file.appJvmOptions, many.appJvmOptions);

  // A count larger than the file holds: empty entries past its end, and the reading stops once
  // the list is full instead of reading the whole count.
  Records cut;
  for (std::string_view field : {"5", "Main", "", "App", "", "0", "0", "0", "1", "a.jar"}) {
    AppendStringField(cut, field);
  }
  AppendStringField(cut, "4000000000000000000");  // "Extra Args Count", then the file ends
  const LaunchFileRead short_ = ReadBack(cut.bytes);
  EXPECT_EQ(short_.file.classpath, (std::vector<std::string>{"a.jar"}));
  EXPECT_EQ(short_.classpath.readBeforeEnd, 1u);
  EXPECT_EQ(short_.extraArgs.count, 4000000000000000000);
  // The end of a file is seen by the first read that meets it.
  EXPECT_EQ(short_.extraArgs.readBeforeEnd, 1u);
  EXPECT_EQ(short_.file.extraArgs.size(), kLaunchListCapacity);
  EXPECT_EQ(short_.extraArgs.dropped, 0u);
  EXPECT_TRUE(short_.file.appJvmOptions.empty());
}

TEST(LsoFileFormat, OptionsReadBack) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {"-Xmx1g", "-Dx=a b"}, {std::string(1022, 'o')}};
  for (const std::vector<std::string>& options : lists) {
    std::string error;
    const std::optional<std::vector<uint8_t>> bytes = BuildLsoFile(options, &error);
    ASSERT_TRUE(bytes) << error;
    MemoryFile file(*bytes);
    const LsoFileRead read = ReadLsoFile(file.get());
    EXPECT_EQ(read.options, options);
    EXPECT_EQ(read.list.count, static_cast<int64_t>(options.size()));
  }
  std::string error;
  EXPECT_FALSE(BuildLsoFile(std::vector<std::string>{std::string(1023, 'o')}, &error));
  EXPECT_EQ(error.rfind("options file: ", 0), 0u) << error;
}

}  // namespace
