// A main that ends by throwing.
package probe;

public class Thrower {
  public static void main(String[] args) {
    System.out.println("thrower=start");
    System.out.flush();
    throw new IllegalStateException("thrown out of main");
  }
}
