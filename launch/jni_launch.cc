// In-process Java launch through the JNI invocation interface, and the loading of a runtime
// bundle before it. Runs on the thread that launches (the wrapper's worker thread, the
// launcher's launch thread) and blocks it for the life of the Java program. One VM per process.
#include "launch/jni_launch.h"

#include <dlfcn.h>
#include <jni.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "platform/bundle_loader.h"
#include "platform/system_log.h"
#include "support/log.h"
#include "support/text.h"

namespace {

using CreateJavaVMFunction = jint (*)(JavaVM**, void**, void*);

// Where a runtime home, a bundle and a JDK bundle keep their libraries, in the order of
// preference: the launcher library before the VM library. Linux exports JNI_CreateJavaVM from
// libjvm.so only, so a libjli.so that is found is skipped by the symbol check. Each name comes
// in its JDK 9+ and its Java 8 (lib/amd64) place.
constexpr std::string_view kRuntimePrefixes[] = {"", "Contents/Home", "Contents/Home/jre"};
constexpr std::string_view kLauncherLibraries[] = {"lib/libjli.so", "lib/amd64/jli/libjli.so"};
constexpr std::string_view kVMLibraries[] = {"lib/server/libjvm.so", "lib/amd64/server/libjvm.so"};

CreateJavaVMFunction FindCreateJavaVM(void* library) {
  return reinterpret_cast<CreateJavaVMFunction>(dlsym(library, "JNI_CreateJavaVM"));
}

void* LoadFirstWithCreateJavaVM(const std::string& jreHome,
                                std::initializer_list<std::string_view> libraries) {
  for (std::string_view prefix : kRuntimePrefixes) {
    for (std::string_view library : libraries) {
      std::string path = jreHome;
      if (!prefix.empty()) PathAppend(path, prefix);
      PathAppend(path, library);
      if (path.size() >= kMaxPathBytes) continue;
      void* handle = dlopen(path.c_str(), RTLD_LAZY);
      if (handle == nullptr) continue;
      if (FindCreateJavaVM(handle) != nullptr) return handle;
      dlclose(handle);  // found, but never called through: it cannot create a VM
    }
  }
  return nullptr;
}

bool OnMainThread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace

void* LoadJVMLibrary(const std::string& jreHome) {
  if (void* handle =
          LoadFirstWithCreateJavaVM(jreHome, {kLauncherLibraries[0], kLauncherLibraries[1]})) {
    return handle;
  }
  return LoadFirstWithCreateJavaVM(jreHome, {kVMLibraries[0], kVMLibraries[1]});
}

std::string MakeClassPathOption(const std::vector<std::string>& classPath) {
  if (classPath.empty()) return {};
  std::string option = "-Djava.class.path=";
  for (std::size_t i = 0; i < classPath.size(); ++i) {
    if (i > 0) option += ':';
    option += classPath[i];
  }
  return option;
}

int JavaExitStatus(JNIOutcome outcome) { return outcome == JNIOutcome::kMainReturned ? 0 : 1; }

JNIOutcome JNILaunch(const std::string& mainClass, const std::string& jreHome,
                     const std::vector<std::string>& jvmOptions,
                     const std::vector<std::string>& classPath,
                     const std::vector<std::string>& appArgs,
                     const std::function<void()>& beforeMain) {
  Log("[JNILaunch] [pid=%d] [mainThread=%d]\n", static_cast<int>(getpid()), OnMainThread() ? 1 : 0);
  if (mainClass.size() >= kMaxClassNameBytes) {
    Log("[JNILaunch] [ERROR] Class name too long (%d bytes)\n", static_cast<int>(mainClass.size()));
    return JNIOutcome::kNotStarted;
  }
  void* library = LoadJVMLibrary(jreHome);
  if (library == nullptr) {
    Log("[JNILaunch] [ERROR] Unable to load JRE library!\n");
    return JNIOutcome::kNotStarted;
  }
  CreateJavaVMFunction createJavaVM = FindCreateJavaVM(library);
  Log("[JNILaunch] ------- JNI Launch call -------\n");
  for (std::size_t i = 0; i < jvmOptions.size(); ++i) {
    Log("[JNILaunch] JVM Argument %d = %s\n", static_cast<int>(i), jvmOptions[i].c_str());
  }
  for (std::size_t i = 0; i < classPath.size(); ++i) {
    Log("[JNILaunch] CP Argument %d = %s\n", static_cast<int>(i), classPath[i].c_str());
  }
  for (std::size_t i = 0; i < appArgs.size(); ++i) {
    Log("[JNILaunch] App Argument %d = %s\n", static_cast<int>(i), appArgs[i].c_str());
  }

  std::vector<std::string> optionTexts;
  if (std::string classPathOption = MakeClassPathOption(classPath); !classPathOption.empty()) {
    optionTexts.push_back(std::move(classPathOption));
  }
  optionTexts.insert(optionTexts.end(), jvmOptions.begin(), jvmOptions.end());
  if (optionTexts.size() > kMaxVMOptions) {
    Log("[JNILaunch] [ERROR] Too many JVM options (%d, at most %d)\n",
        static_cast<int>(optionTexts.size()), static_cast<int>(kMaxVMOptions));
    return JNIOutcome::kNotStarted;
  }
  std::vector<JavaVMOption> options(optionTexts.size());
  for (std::size_t i = 0; i < optionTexts.size(); ++i) {
    options[i].optionString = optionTexts[i].data();
    options[i].extraInfo = nullptr;
    Log("[JNILaunch] JNI Option %d=%s\n", static_cast<int>(i), optionTexts[i].c_str());
  }
  JavaVMInitArgs initArgs{};
  initArgs.version = JNI_VERSION_1_4;
  initArgs.nOptions = static_cast<jint>(options.size());
  initArgs.options = options.data();
  initArgs.ignoreUnrecognized = JNI_TRUE;

  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (createJavaVM(&vm, reinterpret_cast<void**>(&env), &initArgs) != JNI_OK) {
    Log("[JNILauncher] Create Java VM Failed!\n");
    return JNIOutcome::kNotStarted;
  }

  std::string className = mainClass;
  for (char& c : className) {
    if (c == '.') c = '/';
  }
  Log("[JNILauncher] Searching for clazz %s\n", className.c_str());
  jclass clazz = env->FindClass(className.c_str());
  if (clazz == nullptr) {
    env->ExceptionClear();
    Log("[JNILauncher] Searching for clazz failed!\n");
    return JNIOutcome::kNotStarted;
  }
  Log("[JNILauncher] Searching for main method %s\n", className.c_str());
  jmethodID mainMethod = env->GetStaticMethodID(clazz, "main", "([Ljava/lang/String;)V");
  if (mainMethod == nullptr) {
    env->ExceptionClear();
    Log("[JNILauncher] Searching for main method failed!\n");
    return JNIOutcome::kNotStarted;
  }

  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray args =
      stringClass == nullptr
          ? nullptr
          : env->NewObjectArray(static_cast<jsize>(appArgs.size()), stringClass, nullptr);
  if (args == nullptr) {
    env->ExceptionClear();
    Log("[JNILauncher] [ERROR] Unable to make the argument array\n");
    return JNIOutcome::kNotStarted;
  }
  for (std::size_t i = 0; i < appArgs.size(); ++i) {
    Log("[JNILauncher] Set argument %d to %s\n", static_cast<int>(i), appArgs[i].c_str());
    // Built from UTF-16: NewStringUTF reads the JVM's modified UTF-8, in which a character
    // outside the basic plane is two 3-byte surrogates, not the 4-byte form of plain UTF-8.
    const std::u16string units = Utf16FromUtf8(appArgs[i]);
    jstring text = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                  static_cast<jsize>(units.size()));
    env->SetObjectArrayElement(args, static_cast<jsize>(i), text);
    env->DeleteLocalRef(text);
  }

  Log("[JNILauncher] About to execute static void method.\n");
  CloseLogFile();
  if (beforeMain) beforeMain();
  env->CallStaticVoidMethod(clazz, mainMethod, args);
  Log("[JNILauncher] Run complete.\n");
  // As java does: an exception out of main is printed, and the program has failed.
  const bool threw = env->ExceptionOccurred() != nullptr;
  if (threw) env->ExceptionDescribe();
  Log("[JNILauncher] Destroying runtime.\n");
  // Waits until the program's other non-daemon threads have ended.
  vm->DestroyJavaVM();
  Log("[JNILauncher] Done!\n");
  return threw ? JNIOutcome::kMainThrew : JNIOutcome::kMainReturned;
}

void BundleLoader(const std::string& bundlePath) {
  Log("[BundleLoader] Creating jre path URL for path %s\n", bundlePath.c_str());
  std::string url = "file://" + bundlePath;
  if (url.back() != '/') url += '/';
  Log("[BundleLoader] Created NSURL\n");
  SystemLog("[BundleLoader] URL is %s\n", url.c_str());
  std::optional<CodeBundle> bundle = CreateCodeBundle(bundlePath);
  if (!bundle) {
    Log("[BundleLoader] Bundle is null?");
  } else {
    Log("[BundleLoader] Created Bundle\n");
    std::string error;
    if (LoadBundleExecutable(*bundle, &error)) {
      Log("[BundleLoader] Bundle Loaded OK\n");
    } else {
      Log("[BundleLoader] Could not load JRE bundle!");
    }
  }
  std::fflush(stderr);
  std::fflush(stdout);
}
