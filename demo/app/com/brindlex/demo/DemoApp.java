// The demo application: prints who started it, its arguments, the runtime it runs on and the URL
// request it received, so that each way of starting it shows what reached the Java side; and the
// version its installer gave it as a JVM option (bxbundle --java-option), when there is one.
package com.brindlex.demo;

import java.util.Arrays;
import java.util.Optional;

public final class DemoApp {
  // Set by the demo updater from the launch property "url_req" (see DemoUpdater).
  static final String URL_REQUEST_PROPERTY = "brindlex.url_req";
  // The demo's release cycle (scripts/demo.sh --update) starts each version with its number.
  static final String VERSION_PROPERTY = "brindlex.demo.version";

  private DemoApp() {}

  private static String describe(ProcessHandle process) {
    Optional<String> command = process.info().command();
    return command.orElse("(unknown program)") + " (pid " + process.pid() + ")";
  }

  public static void main(String[] args) {
    ProcessHandle self = ProcessHandle.current();
    String parent = self.parent().map(DemoApp::describe).orElse("(no parent)");
    String url = System.getProperty(URL_REQUEST_PROPERTY, "");
    String version = System.getProperty(VERSION_PROPERTY, "");
    System.out.println("[demo app] Hello from the Brindlex demo application");
    if (!version.isEmpty()) System.out.println("[demo app] version:      " + version);
    System.out.println("[demo app] process:      " + describe(self));
    System.out.println("[demo app] started by:   " + parent);
    System.out.println("[demo app] arguments:    " + Arrays.toString(args));
    System.out.println("[demo app] java.home:    " + System.getProperty("java.home"));
    System.out.println("[demo app] java.version: " + System.getProperty("java.version"));
    System.out.println("[demo app] url request:  " + (url.isEmpty() ? "(none)" : url));
    System.out.flush();
  }
}
