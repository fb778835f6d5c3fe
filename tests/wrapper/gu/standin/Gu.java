// The stand-in updater of the wrapper's process tests: reports its arguments, every launch
// property in the order of the file it was given (its first argument), its runtime and process,
// then ends with the status named by the dynamic property "standin_exit" (returns normally
// without one), or by an uncaught exception when the dynamic property "standin_throw" is set.
// With the dynamic property "standin_hold" naming a file it first stays running, as an
// application does: it makes "<file>.ready" and waits (at most two minutes) for the file.
package standin;

import java.util.List;

public class Gu {
  public static void main(String[] args) throws Exception {
    for (int i = 0; i < args.length; i++) report("arg " + i + "=" + Props.printable(args[i]));
    List<String[]> props = Props.read(args[0]);
    for (String[] pair : props) {
      report("prop " + Props.printable(pair[0]) + "=" + Props.printable(pair[1]));
    }
    report("java.home=" + System.getProperty("java.home"));
    report("pid=" + ProcessHandle.current().pid());
    report("done");
    System.out.flush();
    String hold = Props.last(props, "bxdyna_standin_hold");
    if (hold != null) {
      java.nio.file.Files.write(java.nio.file.Paths.get(hold + ".ready"), new byte[0]);
      for (int i = 0; i < 1200 && !java.nio.file.Files.exists(java.nio.file.Paths.get(hold)); i++) {
        Thread.sleep(100);
      }
    }
    if (Props.last(props, "bxdyna_standin_throw") != null) {
      throw new IllegalStateException("standin_throw");
    }
    String exit = Props.last(props, "bxdyna_standin_exit");
    if (exit != null) System.exit(Integer.parseInt(exit));
  }

  static void report(String line) {
    System.out.println("[standin] " + line);
  }
}
