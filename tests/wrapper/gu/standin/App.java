// The stand-in application, started through the installed launcher: reports its arguments and
// runtime.
package standin;

public class App {
  public static void main(String[] args) {
    for (int i = 0; i < args.length; i++) System.out.println("[standin-app] arg " + i + "=" + args[i]);
    System.out.println("[standin-app] java.home=" + System.getProperty("java.home"));
    System.out.flush();
  }
}
