// fuzz_seeds: writes the seed corpus of every fuzz target, valid files made with the bundle
// builder's library, and the public key the signed seeds verify with.
//   fuzz_seeds <seed folder>   ->  <seed folder>/<target>/<name>, <seed folder>/seed-key.der
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "stream/records.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"

using namespace bundlekit;
namespace fs = std::filesystem;

namespace {

std::string seedFolder;
// Set by Seed and Must instead of stopping, so one run reports every failure; main turns it into
// exit status 1 at the end.
bool failed = false;

void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(seedFolder + "/" + target);
  std::string error;
  if (!WriteFileAtomically(seedFolder + "/" + target + "/" + name, bytes, 0644, &error)) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", error.c_str());
    failed = true;
  }
}

// The view carries its own length, so a std::string with NUL bytes inside arrives whole, while a
// plain literal ends at its first NUL.
void Seed(const std::string& target, const std::string& name, std::string_view text) {
  Seed(target, name, Bytes(text.begin(), text.end()));
}

// On failure the caller goes on with empty bytes, which may still be written as a seed; the failed
// flag keeps the run from counting as complete.
Bytes Must(std::optional<Bytes> bytes, const char* what) {
  if (!bytes) {
    std::fprintf(stderr, "fuzz_seeds: could not make %s\n", what);
    failed = true;
    return {};
  }
  return *bytes;
}

// Puts the selector byte in front that the archive_stream and extract_chain targets take off: 1 is
// odd and loads the seed key, 0 runs without a key.
Bytes Prefixed(uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <seed folder>\n");
    return 1;
  }
  seedFolder = argv[1];
  fs::create_directories(seedFolder);
  // The smallest key the format takes: key generation is the slow part of the build step.
  std::optional<KeyPair> key = GenerateKeyPair(kMinKeyBits);
  if (!key) return 1;
  // The target "." puts the key directly in the seed folder, where SeedPublicKey looks for it.
  // Each run generates a new pair, so this file and the signed seeds must come from the same run.
  Seed(".", "seed-key.der", key->publicKeyDer);

  const std::vector<ArchiveEntry> inner{FolderEntry("lib"), FileEntry("lib/readme.txt", "hello\n"),
                                        FileEntry("empty", "")};
  const Bytes nestedSigned = Must(BuildCompressedArchive(inner, key->privateKeyDer), "nested");
  const Bytes nestedLzma =
      Must(BuildCompressedArchive(inner, {}, Compression::kLzma, 1), "nested lzma");
  // The outer archive repeats the three inner entries and adds a nested archive and a Pack200
  // entry, five in all.
  std::vector<ArchiveEntry> outer = inner;
  outer.push_back(NestedArchiveEntry("gu1.p2.l2", nestedSigned));
  outer.push_back(Pack200Entry("lib/app.jar", Bytes{0xca, 0xfe, 0xd0, 0x0d}));

  // Archive streams: plain and signed, with and without the key loaded (first byte).
  const Bytes plain = Must(BuildArchive(outer), "archive");
  const Bytes signedStream = Must(BuildArchive(outer, key->privateKeyDer), "signed archive");
  // The archive_entry target reads its input from the first byte, so these two seeds get no
  // selector byte. It asks for eight entries, which takes it past the five in the stream.
  Seed("archive_entry", "entries", plain);
  Seed("archive_entry", "signed", signedStream);
  Seed("archive_stream", "signed-key", Prefixed(1, signedStream));
  Seed("archive_stream", "signed-nokey", Prefixed(0, signedStream));
  // An unsigned stream with the key loaded, the opposite mismatch to signed-nokey.
  Seed("archive_stream", "plain-key", Prefixed(1, plain));
  Seed("extract_chain", "xz-signed-key",
       Prefixed(1, Must(BuildCompressedArchive(outer, key->privateKeyDer), "xz")));
  Seed("extract_chain", "lzma-plain-nokey",
       Prefixed(0, Must(BuildCompressedArchive(inner, {}, Compression::kLzma, 1), "lzma")));
  Seed("extract_chain", "nested-nokey", Prefixed(0, nestedLzma));

  // Tails: Resources/Tail form, and an executable with the marker in front.
  TailFields fields;
  fields.appName = "Demo";
  fields.appVersion = "3";
  fields.jreVersion = "2";
  fields.guVersion = "1";
  fields.minSplashMs = "500";
  // The tail carries its own key as hex, and the tail target loads it from there. It has to match
  // the private key that signed the nested entries below.
  fields.signaturePublicKey = ToHex(key->publicKeyDer);
  fields.canOverrideSplash = "true";
  fields.installType = "user";
  fields.silentParameter = "-q";
  fields.requiredJavaVersion = "17";
  fields.updateUrl = std::string(kDynamicUpdateURL);
  const std::vector<ArchiveEntry> tailEntries{FileEntry(std::string(kLzmaToolName), "#!/bin/sh\n"),
                                              FileEntry(std::string(kNativeSplashName), "png"),
                                              NestedArchiveEntry("gu1.p2.l2", nestedSigned),
                                              NestedArchiveEntry("jre.p2.l2", nestedSigned)};
  const Bytes tail = Must(BuildTail(fields, tailEntries), "tail");
  // There is no marker in front, so the target reaches these bytes through the Resources/Tail
  // fallback.
  Seed("tail", "resources-tail", tail);
  // Six bytes stand before the 128-byte marker, so the search has to move past offset 0 and the
  // tail begins at offset 134.
  Bytes withMarker{'\x7f', 'E', 'L', 'F', 0, 0};
  const std::array<uint8_t, 128> marker = MakeTailMarker();
  withMarker.insert(withMarker.end(), marker.begin(), marker.end());
  withMarker.insert(withMarker.end(), tail.begin(), tail.end());
  Seed("tail", "executable", withMarker);

  // Params files.
  const std::vector<Param> params{{"update_url", "http://127.0.0.1/app"},
                                  {"splash_image", Base64Encode(Bytes{1, 2, 3, 4, 5})},
                                  {"force_spawn", "true"},
                                  {"splash_buffer", "12"},
                                  {"jre_name", "JRE-2"}};
  const std::string plist = "<?xml version=\"1.0\"?><plist><dict/></plist>";
  // The splash image is five bytes, which Base64 writes as eight characters ending in one "=", so
  // the seed covers padding.
  Seed("params", "params", Must(BuildParams(params, Bytes(plist.begin(), plist.end())), "params"));
  Seed("params", "empty", Must(BuildParams({}), "params"));

  // Launch files of every version, and LSO files.
  for (int version = kMinLaunchFileVersion; version <= kMaxLaunchFileVersion; ++version) {
    // The values are the same in every pass, so the seeds differ only by what BuildLaunchFile
    // makes of the version.
    LaunchFile launch;
    launch.version = version;
    launch.mainClass = "com.example.Main";
    launch.classOnUpdate = "com.example.Update";
    launch.appName = "Demo";
    launch.osIcns = "demo.icns";
    launch.jvmMemMb = 512;
    launch.jvmStackMb = 64;
    launch.classpath = {"lib/app.jar", "lib/dep.jar"};
    launch.extraArgs = {"--flag"};
    launch.jreCompatibilityClass = "com.example.Check";
    launch.postInstallClass = "com.example.Post";
    launch.preUninstallClass = "com.example.Pre";
    launch.appJvmOptions = {"-Dx=1"};
    launch.mustFork = true;
    Seed("launch_file", "version" + std::to_string(version),
         Must(BuildLaunchFile(launch), "launch"));
  }
  const std::vector<std::string> lsoOptions{"-Xmx1g", "-Dfile.encoding=UTF-8"};
  Seed("lso", "two", Must(BuildLsoFile(lsoOptions), "lso"));
  Seed("lso", "none", Must(BuildLsoFile({}), "lso"));

  // Reports of `java -version` as different runtimes print them.
  Seed("java_version", "openjdk17",
       "openjdk version \"17.0.9\" 2023-10-17\nOpenJDK Runtime Environment (build 17.0.9+9)\n"
       "OpenJDK 64-Bit Server VM (build 17.0.9+9, mixed mode, sharing)\n");
  // The old numbering, where Java 8 reports itself as 1.8, next to the newer form above that
  // starts with 17.
  Seed("java_version", "java8",
       "java version \"1.8.0_392\"\nJava(TM) SE Runtime Environment (build 1.8.0_392-b08)\n");
  // The runtime prints its JAVA_TOOL_OPTIONS notice first, so the version is not on the first line
  // of the report.
  Seed("java_version", "picked-up",
       "Picked up JAVA_TOOL_OPTIONS: -Dx=1\nopenjdk version \"21\" 2023-09-19\n");

  // The first name has a named, a hexadecimal and a decimal reference and decodes to "Demo & Co
  // AB". The nested dictionary repeats CFBundleName, which a lookup in the top-level dictionary
  // must not confuse with the outer one.
  Seed("info_plist", "plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
       "  <key>CFBundleName</key>\n  <string>Demo &amp; Co &#x41;&#66;</string>\n"
       "  <key>CFBundleDisplayName</key>\n  <string>Demo</string>\n"
       "  <key>CFBundleIdentifier</key>\n  <string>com.example.demo</string>\n"
       "  <key>Nested</key>\n  <dict><key>CFBundleName</key><string>inner</string></dict>\n"
       "</dict>\n</plist>\n");

  DesktopDeclarations desktop;
  desktop.urlSchemes = {"demo", "demo+x"};
  desktop.categories = {"Development", "X-Demo"};
  // The ampersand and angle brackets have to be escaped in XML, so this text exercises escaping as
  // well.
  desktop.comment = "Opens & shows <demo> links";
  Seed("info_plist", "desktop", InfoPlistText("Demo", "com.example.demo", desktop));

  // The first two bytes are the limit, low byte first: 00 02 is 512, well above the 16 bytes that
  // the 32 digits give. The explicit length 2 keeps the NUL, which would otherwise end the
  // literal.
  Seed("text_codecs", "hex", std::string("\x00\x02", 2) + "30820122300d06092a864886f70d0101");
  Seed("text_codecs", "base64", std::string("\x10\x00", 2) + "aGVsbG8gd29ybGQ=");

  // The first byte sets the capacity, 0x40 * 4 = 256. The operation bytes 0 to 3 then run each
  // kind of step once: append "first", extend it with "more", add the static property name/value,
  // and add the dynamic property "url" with an empty value.
  Seed("property_list", "steps",
       std::string("\x40\x00", 2) +
           "first\xff\x01more\xff\x02name\xff"
           "value\xff\x03url\xff\xff");

  // Version files of the runtime download.
  Seed("version_file", "plain", "17\n");
  // Reading stops at the space, so the version is 1.8.0_392 and the rest of the line is ignored.
  Seed("version_file", "spaces", "1.8.0_392 build\r\n");

  if (failed) return 1;
  // The stamp is written last and only when nothing failed, so a new stamp means a complete set of
  // seeds.
  return WriteFileAtomically(seedFolder + "/stamp", Bytes{}) ? 0 : 1;
}
