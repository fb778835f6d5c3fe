// In-process Java launch through the JNI invocation interface: loads the runtime's VM library
// from a runtime home (or a bundle whose Contents/Home is one), creates the VM, runs the class's
// static main(String[]) on the calling thread and destroys the VM. One VM per process.
#pragma once
#include <functional>
#include <string>
#include <vector>

inline constexpr std::size_t kMaxVMOptions = 100;
inline constexpr std::size_t kMaxClassNameBytes = 1000;  // terminating NUL included

// How an in-process launch ended (0 and 1 as the earlier result: success, nothing ran).
enum class JNIOutcome {
  kMainReturned = 0,  // main returned and the VM was destroyed
  // Nothing ran: no usable runtime library, the VM cannot be created, the class or its main
  // method is missing, or the options or the class name pass their limits.
  kNotStarted = 1,
  kMainThrew = 2,  // main ended by an uncaught exception (printed); the VM was destroyed
};

// Runs the class's main in this process and returns once the VM is destroyed. `beforeMain`,
// when given, runs right before main is called (never when the launch fails before that).
JNIOutcome JNILaunch(const std::string& mainClass, const std::string& jreHome,
                     const std::vector<std::string>& jvmOptions,
                     const std::vector<std::string>& classPath,
                     const std::vector<std::string>& appArgs,
                     const std::function<void()>& beforeMain = {});
// The status a java command ends with after such a launch: 0 when main returned, 1 when it
// threw or nothing ran.
int JavaExitStatus(JNIOutcome outcome);

// Handle of the first library in the order of preference that loads and exports
// JNI_CreateJavaVM, or nullptr.
void* LoadJVMLibrary(const std::string& jreHome);
// "-Djava.class.path=" + entries joined with ":", or empty when there are none.
std::string MakeClassPathOption(const std::vector<std::string>& classPath);

// Loads the executable of a runtime bundle (<name>.plugin) before the VM is created; the
// outcome is only logged.
void BundleLoader(const std::string& bundlePath);
