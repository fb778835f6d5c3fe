// The updater's Java entry: the class the wrapper launches (through JNI in its own process, or
// as a child). It hands the start to the updater's native tool ("bxupdate" in its version folder),
// which starts the application and checks the update site beside it, and waits for it: the
// downloading, verifying and extracting live in the native libraries the wrapper uses.
package com.brindlex.updater;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

public final class Updater {
  private Updater() {}

  // The value of bxstat_app_dir (this updater's version folder) in the launch properties file:
  // key NUL value NUL ..., an empty value stored as the byte 0x04.
  static String updaterFolder(String propertiesFile) throws IOException {
    String text = new String(Files.readAllBytes(Paths.get(propertiesFile)), StandardCharsets.UTF_8);
    String[] parts = text.split("\0", -1);
    String folder = null;
    for (int i = 0; i + 1 < parts.length; i += 2) {
      if (parts[i].equals("bxstat_app_dir")) folder = parts[i + 1];
    }
    return folder;
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 0) {
      System.err.println("[Updater] started without a launch properties file");
      System.exit(2);
    }
    String folder = updaterFolder(args[0]);
    if (folder == null || folder.isEmpty()) {
      System.err.println("[Updater] the launch properties name no updater folder: " + args[0]);
      System.exit(1);
    }
    List<String> command = new ArrayList<>();
    command.add(new File(folder, "bxupdate").getPath());
    command.add("start");
    for (String arg : args) command.add(arg);
    Process tool = new ProcessBuilder(command).inheritIO().start();
    int status = tool.waitFor();
    // In the wrapper's process this ends the wrapper with the application's status.
    if (status != 0) System.exit(status);
  }
}
