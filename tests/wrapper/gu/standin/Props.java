// The launch properties file as the wrapper writes it: NUL-separated key and value elements,
// an empty value stored as the byte 0x04.
package standin;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

final class Props {
  private Props() {}

  static List<String[]> read(String path) throws Exception {
    byte[] bytes = Files.readAllBytes(Paths.get(path));
    List<String> elements = new ArrayList<>();
    int start = 0;
    for (int i = 0; i <= bytes.length; i++) {
      if (i == bytes.length || bytes[i] == 0) {
        if (i > start || i < bytes.length) {
          elements.add(new String(bytes, start, i - start, StandardCharsets.UTF_8));
        }
        start = i + 1;
      }
    }
    List<String[]> pairs = new ArrayList<>();
    for (int i = 0; i < elements.size(); i += 2) {
      pairs.add(new String[] {elements.get(i), i + 1 < elements.size() ? elements.get(i + 1) : null});
    }
    return pairs;
  }

  // The value of the last pair with this key, or null.
  static String last(List<String[]> pairs, String key) {
    String value = null;
    for (String[] pair : pairs) {
      if (pair[0].equals(key)) value = pair[1];
    }
    return value;
  }

  // Control characters (the empty-value byte among them) as \xNN and characters past ASCII as
  // backslash-u and four hex digits, so each value stays one line and does not depend on the output's encoding.
  static String printable(String text) {
    if (text == null) return "<missing>";
    StringBuilder out = new StringBuilder();
    for (char c : text.toCharArray()) {
      if (c < 0x20 || c == '\\') {
        out.append(String.format("\\x%02x", (int) c));
      } else if (c > 0x7e) {
        out.append(String.format("\\u%04x", (int) c));
      } else {
        out.append(c);
      }
    }
    return out.toString();
  }
}
