// The smallest main: what the start-up benchmark runs.
package probe;

public class Hello {
  public static void main(String[] args) {
    System.out.println("hello");
  }
}
