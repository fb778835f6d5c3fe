// Prints what the launch gave it: the arguments (also as code points), the class path, the JVM's input options and
// the bytes of the launch properties file named by the first argument (as hex).
package probe;

import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

public class PrintArgs {
  static void report(String[] args) throws Exception {
    System.out.println("args=" + args.length);
    for (int i = 0; i < args.length; i++) System.out.println("arg[" + i + "]=" + args[i]);
    System.out.println("classpath=" + System.getProperty("java.class.path"));
    int i = 0;
    for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
      System.out.println("jvmarg[" + i++ + "]=" + option);
    }
    if (args.length > 0) {
      Path file = Paths.get(args[0]);
      if (Files.isRegularFile(file)) {
        StringBuilder hex = new StringBuilder();
        for (byte b : Files.readAllBytes(file)) hex.append(String.format("%02x", b & 0xff));
        System.out.println("props=" + hex);
      }
    }
    // The arguments' characters themselves, whatever the output encoding makes of them.
    for (int k = 0; k < args.length; k++) {
      StringBuilder points = new StringBuilder();
      args[k].codePoints().forEach(
          c -> points.append(points.length() == 0 ? "" : " ").append(Integer.toHexString(c)));
      System.out.println("argcodepoints[" + k + "]=" + points);
    }
    System.out.flush();
  }

  public static void main(String[] args) throws Exception {
    report(args);
    System.out.println("main=done");
  }
}
