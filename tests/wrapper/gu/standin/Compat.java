// The stand-in updater's runtime compatibility class: reports the runtime it runs on and ends
// with the status named by the dynamic property "standin_compat_status", 72 (compatible) without
// one.
package standin;

import java.util.List;

public class Compat {
  public static void main(String[] args) throws Exception {
    List<String[]> props = Props.read(args[0]);
    System.out.println("[standin-compat] java.home=" + System.getProperty("java.home"));
    System.out.flush();
    String status = Props.last(props, "bxdyna_standin_compat_status");
    System.exit(status == null ? 72 : Integer.parseInt(status));
  }
}
