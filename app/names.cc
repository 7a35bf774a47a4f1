/*
 * Takes file names apart and builds new ones purely as text, without touching the disk. CheckNames
 * works on the globals: the caller sets both names first, and it fills in the lowered extensions.
 */
#include "app/names.h"

#include <string>

std::string g_input_name;
std::string g_output_name;
std::string g_input_extension;
std::string g_output_extension;

std::string ExtensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ComposeOutputPath(const std::string& input_name) {
  return input_name.substr(0, input_name.rfind('.')) + ".hfe";
}

std::string ComposeDskPath(const std::string& input_name) {
  const std::string extension = LowerAscii(ExtensionOf(input_name));
  const bool replaced = extension == ".hfe" || extension == ".scp";
  // "A.HFE" gives "A.dsk", while "disk.img" keeps its ending and gives "disk.img.dsk".
  return (replaced ? input_name.substr(0, input_name.rfind('.')) : input_name) + ".dsk";
}

const char* CheckNames() {
  const bool input_has_dot = g_input_name.find('.') != std::string::npos;
  const bool output_has_dot = g_output_name.find('.') != std::string::npos;
  if (input_has_dot) {
    g_input_extension = LowerAscii(ExtensionOf(g_input_name));
    // The input's extension is judged only once both names have a '.', so "a.txt" with no output
    // name gets the message about a null extension instead.
    if (output_has_dot) {
      if (g_input_extension != ".dsk" && g_input_extension != ".aim") {
        return "Incorrect input file name\n";
      }
      g_output_extension = LowerAscii(ExtensionOf(g_output_name));
      if (g_output_extension != ".hfe") return "Incorrect output file name\n";
    }
  }
  if (!input_has_dot || !output_has_dot) return "Filename extension cannot be null\n";
  return "";
}
