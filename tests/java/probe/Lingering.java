// A main that returns while a non-daemon thread still runs for a moment.
package probe;

public class Lingering {
  public static void main(String[] args) {
    Thread worker = new Thread(() -> {
      try {
        Thread.sleep(300);
      } catch (InterruptedException e) {
        return;
      }
      System.out.println("lingering=thread done");
      System.out.flush();
    });
    worker.setDaemon(false);
    worker.start();
    System.out.println("lingering=main returns");
    System.out.flush();
  }
}
