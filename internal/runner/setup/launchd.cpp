/*
 * Builds the agent's property list as text, by filling one fixed template; nothing is written to
 * disk here. The environment is rendered first into its own block of lines, and that block then
 * goes into the template together with the escaped paths.
 */
#include "internal/runner/setup/launchd.h"

#include <fmt/format.h>

namespace vorn::setup {

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so the order of the cases is free; with chained
    // replacements '&' would have to come first.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LaunchdPlist(std::string_view label, std::string_view bundle_id, std::string_view program,
                         std::string_view log_path, const std::map<std::string, std::string>& env) {
  // Holds whole lines, each ending in a newline, so the template adds none after its placeholder
  // and an empty env leaves an empty dict.
  std::string vars;
  for (const auto& [name, value] : env) {  // std::map: sorted by name, byte order
    vars += fmt::format("\t\t<key>{}</key>\n\t\t<string>{}</string>\n", XmlEscape(name), XmlEscape(value));
  }
  const std::string log = XmlEscape(log_path);
  // The arguments fill the placeholders by position. vars is already escaped and contains tags, so
  // escaping it again would break them. Braces inside a value are not read as placeholders.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t</array>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{}</string>\n"
      "\t\t<string>start</string>\n"
      "\t</array>\n"
      "\t<key>EnvironmentVariables</key>\n"
      "\t<dict>\n"
      "{}"
      "\t</dict>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>10</integer>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      label, bundle_id, XmlEscape(program), vars, log, log);
}

}  // namespace vorn::setup
