// The application of the updater's process tests: reports which version runs (the version.txt of
// its version folder, beside its classes folder), its arguments and the URL request it was given.
package updtest;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

public class App {
  public static void main(String[] args) throws Exception {
    // The moment main runs, on the clock the benchmark starts the wrapper by (CLOCK_MONOTONIC).
    System.out.println("[updtest] main_nanos=" + System.nanoTime());
    Path classes = Paths.get(App.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    String version = new String(Files.readAllBytes(classes.getParent().resolve("version.txt"))).trim();
    System.out.println("[updtest] version=" + version);
    for (int i = 0; i < args.length; i++) System.out.println("[updtest] arg " + i + "=" + args[i]);
    System.out.println("[updtest] url=" + System.getProperty("brindlex.url_req", ""));
    System.out.flush();
  }
}
