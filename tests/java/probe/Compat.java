// The compatibility class: reports what it was given and accepts the runtime (status 72).
package probe;

public class Compat {
  public static void main(String[] args) throws Exception {
    PrintArgs.report(args);
    System.out.println("compat=accepting");
    System.out.flush();
    System.exit(72);
  }
}
