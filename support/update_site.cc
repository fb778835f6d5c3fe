// Update site file names and the version file.
#include "support/update_site.h"

// Builds and parses the update site's file names and version text by plain string work.
std::string VersionFileName(std::string_view component) {
  return "Brindlex-" + std::string(component) + "-version.txt";
}

std::string ComponentArchiveName(std::string_view component, std::string_view version) {
  return "Brindlex-" + std::string(component) + "-" + std::string(version) + "-archive.p2.l2";
}

std::string BuildVersionFile(std::string_view version) { return std::string(version) + "\n"; }

std::string_view ReadVersionText(std::string_view contents) {
  // Without an end character find_first_of gives npos, and substr then returns the whole text.
  return contents.substr(0, contents.find_first_of(kVersionTextEnds));
}
