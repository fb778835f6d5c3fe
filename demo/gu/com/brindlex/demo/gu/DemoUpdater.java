// The demo updater: what the wrapper launches after an installation or on a normal start. It is
// started with the launch properties file as its first argument; it prints the properties it
// received and then starts the installed application the way an installed application is
// started: as a child process of the application's `launcher` executable in the installed
// application version folder, with the application's class path and main class, the URL request
// and the wrapper's command-line arguments passed on. It waits for the application and ends
// with its exit status.
package com.brindlex.demo.gu;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

public final class DemoUpdater {
  private DemoUpdater() {}

  // The launch properties file: key NUL value NUL ... with no NUL after the last element; an
  // empty value is stored as the byte 0x04. Keys carry "bxstat_" or "bxdyna_" in front of the
  // name; a later element of the same key replaces an earlier one here.
  static Map<String, String> readLaunchProperties(Path file) throws IOException {
    String text = new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    String[] parts = text.split("\0", -1);
    Map<String, String> properties = new LinkedHashMap<>();
    for (int i = 0; i + 1 < parts.length; i += 2) {
      String value = parts[i + 1].equals("\u0004") ? "" : parts[i + 1];
      properties.put(parts[i], value);
    }
    return properties;
  }

  // The latest "Brindlex-<app>-<version>-complete" folder of the master folder, as the wrapper
  // picks version folders (highest version number wins).
  static File latestVersionFolder(File master, String appName) {
    String prefix = "Brindlex-" + appName + "-";
    File best = null;
    long bestVersion = -1;
    File[] entries = master.listFiles();
    if (entries == null) return null;
    for (File entry : entries) {
      String name = entry.getName();
      if (!entry.isDirectory() || !name.startsWith(prefix) || !name.endsWith("-complete")) continue;
      String number = name.substring(prefix.length(), name.length() - "-complete".length());
      try {
        long version = Long.parseLong(number);
        if (version > bestVersion) {
          bestVersion = version;
          best = entry;
        }
      } catch (NumberFormatException notAVersionFolder) {
        // e.g. a folder of another component whose name begins the same way
      }
    }
    return best;
  }

  private static String stat(Map<String, String> properties, String name) {
    return properties.getOrDefault("bxstat_" + name, "");
  }

  private static String dyna(Map<String, String> properties, String name) {
    return properties.getOrDefault("bxdyna_" + name, "");
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 0) {
      System.err.println("[demo updater] started without a launch properties file");
      System.exit(2);
    }
    Path propertiesFile = Paths.get(args[0]);
    Map<String, String> properties = readLaunchProperties(propertiesFile);
    System.out.println("[demo updater] launch properties file " + propertiesFile);
    for (Map.Entry<String, String> property : properties.entrySet()) {
      String value = property.getValue();
      if (value.length() > 100) value = value.substring(0, 97) + "...";
      System.out.println("[demo updater]   " + property.getKey() + " = " + value);
    }

    // app_dir is this updater's version folder; the application's lies beside it.
    File master = new File(stat(properties, "app_dir")).getParentFile();
    String appName = stat(properties, "app_name");
    String mainClass = dyna(properties, "app_main_class");
    String classPath = dyna(properties, "app_classpath");
    File appFolder = master == null ? null : latestVersionFolder(master, appName);
    if (appFolder == null || mainClass.isEmpty()) {
      System.err.println("[demo updater] no installed application to start (app " + appName
          + ", main class '" + mainClass + "')");
      System.exit(1);
    }
    File launcher = new File(appFolder, appName + ".app/Contents/MacOS/launcher");
    if (!launcher.canExecute()) {
      System.err.println("[demo updater] the application has no launcher: " + launcher);
      System.exit(1);
    }

    List<String> command = new ArrayList<>();
    command.add(launcher.getPath());
    String url = dyna(properties, "url_req");
    if (!url.isEmpty()) command.add("-Dbrindlex.url_req=" + url);
    if (!classPath.isEmpty()) {
      List<String> entries = new ArrayList<>();
      for (String entry : classPath.split(":")) entries.add(new File(appFolder, entry).getPath());
      command.add("-cp");
      command.add(String.join(":", entries));
    }
    command.add(mainClass);
    // The extra arguments of the launch file and the wrapper's command line follow the file.
    for (int i = 1; i < args.length; ++i) command.add(args[i]);

    System.out.println("[demo updater] starting the application: " + String.join(" ", command));
    System.out.flush();
    Process app = new ProcessBuilder(command).inheritIO().start();
    int status = app.waitFor();
    System.out.println("[demo updater] the application ended with status " + status);
    System.out.flush();
    if (status != 0) System.exit(status);
  }
}
