// Build-time maker of the fixtures that every wrapper process test shares, so that the slow part
// (packing and signing a runtime) happens once per build:
//   <out>/private.der, public.der  a signing key pair (test key)
//   <out>/other-private.der        a second key, for archives the wrapper must refuse
//   <out>/runtime.p2.l2            the runtime archive of the jlink'ed test runtime
//   <out>/gu/                      the stand-in updater: "BrindlexLaunch", "lzma64",
//                                  "nativesplash.png", "cacerts", classes/standin/*.class
//   <out>/app/                     the stand-in application: classes/, readme.txt
//   <out>/override.png             a second splash image, for the dynamic splash image
// Usage: wrapper_fixtures OUT RUNTIME_HOME CLASSES_DIR. The folder appears whole (made beside
// OUT and renamed).
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/png_image.h"
#include "support/test_util.h"
#include "tests/wrapper/fixture_names.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"

namespace fs = std::filesystem;

namespace {

bool Check(bool ok, const std::string& what, const std::string& error = {}) {
  if (!ok) std::fprintf(stderr, "wrapper_fixtures: %s %s\n", what.c_str(), error.c_str());
  return ok;
}

bool SolidPng(const std::string& path, int width, int height, const Rgb& colour) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  for (int i = 0; i < width * height; ++i) {
    image.rgba.insert(image.rgba.end(), {colour.r, colour.g, colour.b, 255});
  }
  return WritePngImage(path, image);
}

bool WriteKey(const std::string& path, const bundlekit::Bytes& der) {
  return bundlekit::WriteFileAtomically(path, der, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wrapper_fixtures OUT RUNTIME_HOME CLASSES_DIR\n");
    return 2;
  }
  const std::string out = argv[1], runtime = argv[2], classes = argv[3];
  const std::string work = out + ".partial";
  std::error_code ignored;
  fs::remove_all(work, ignored);
  fs::create_directories(work + "/gu", ignored);
  fs::create_directories(work + "/app", ignored);
  std::string error;

  std::optional<bundlekit::KeyPair> key = bundlekit::GenerateKeyPair(2048, &error);
  std::optional<bundlekit::KeyPair> other = bundlekit::GenerateKeyPair(2048, &error);
  if (!Check(key && other, "key generation", error) ||
      !Check(WriteKey(work + "/private.der", key->privateKeyDer) &&
                 WriteKey(work + "/public.der", key->publicKeyDer) &&
                 WriteKey(work + "/other-private.der", other->privateKeyDer),
             "writing the keys")) {
    return 1;
  }

  bundlekit::LaunchFile launch;
  launch.version = 6;
  launch.mainClass = std::string(fixture::kGuMainClass);
  launch.appName = "StandInUpdater";
  launch.classpath = {"classes"};
  launch.extraArgs = {std::string(fixture::kLaunchFileExtraArg)};
  launch.jreCompatibilityClass = std::string(fixture::kCompatClass);
  std::optional<bundlekit::Bytes> launchFile = bundlekit::BuildLaunchFile(launch, &error);
  if (!Check(launchFile.has_value(), "launch file", error) ||
      !Check(bundlekit::WriteFileAtomically(work + "/gu/BrindlexLaunch", *launchFile),
             "writing the launch file")) {
    return 1;
  }
  WriteFile(work + "/gu/lzma64", "#!/bin/sh\nexit 0\n");
  WriteFile(work + "/gu/cacerts", fixture::kGuCacerts);
  if (!Check(SolidPng(work + "/gu/nativesplash.png", fixture::kSplashWidth, fixture::kSplashHeight,
                      fixture::kSplashColour),
             "writing the splash image") ||
      !Check(SolidPng(work + "/override.png", fixture::kSplashWidth, fixture::kSplashHeight,
                      fixture::kOverrideColour),
             "writing the override image")) {
    return 1;
  }
  fs::copy(classes, work + "/gu/classes", fs::copy_options::recursive, ignored);
  fs::copy(classes, work + "/app/classes", fs::copy_options::recursive, ignored);
  WriteFile(work + "/app/readme.txt", "stand-in application\n");

  if (!Check(
          bundlekit::WriteRuntimeArchive(runtime, key->privateKeyDer, bundlekit::Compression::kXz,
                                         0, work + "/runtime.p2.l2", {}, &error),
          "runtime archive", error)) {
    return 1;
  }
  fs::remove_all(out, ignored);
  fs::rename(work, out);
  return 0;
}
