// The two sealed property lists, written line by line in the layout Apple's
// tools write: one element per line, one tab per level of nesting.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/runner/macapp/macapp.h"

namespace vorn::macapp {
namespace {

// Opens the outer dict that kFooter closes, so whatever is written in between starts at depth 1.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kFooter = "</dict>\n</plist>\n";

// Collects lines at a nesting depth (the outer dict's members are depth 1).
class Writer {
 public:
  Writer() : out_(kHeader) {}
  // Writes text as it stands; callers passing free text must escape it first, as Key and String
  // do.
  void Line(int depth, std::string_view text) {
    out_.append(depth, '\t');
    out_ += text;
    out_ += '\n';
  }
  void Key(int depth, std::string_view key) { Line(depth, "<key>" + Escape(key) + "</key>"); }
  void String(int depth, std::string_view key, std::string_view value) {
    Key(depth, key);
    Line(depth, "<string>" + Escape(value) + "</string>");
  }
  void True(int depth, std::string_view key) {
    Key(depth, key);
    Line(depth, "<true/>");
  }
  // Base64 uses none of the characters Escape replaces, so the encoded bytes go out directly,
  // unwrapped on one line.
  void Data(int depth, std::string_view key, std::string_view bytes) {
    Key(depth, key);
    Line(depth, "<data>");
    Line(depth, base::Base64Encode(bytes));
    Line(depth, "</data>");
  }
  std::string Finish() { return out_ + std::string(kFooter); }

 private:
  // A single pass over the input, so the ampersand that begins a replacement isn't escaped again.
  // Quotes stay, since the text stands between tags and not in attributes.
  static std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        out += c;
    }
    return out;
  }
  std::string out_;
};

// Returns the raw digest, 20 bytes for SHA-1 and 32 for SHA-256; Data does the encoding.
std::string Digest(std::string_view bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A resource rule: plain true when it has no weight, else a dict of the
// flags that are set (each true) followed by the weight.
struct Rule {
  std::string_view pattern;
  bool optional = false;
  bool omit = false;
  bool nested = false;
  // 0 marks a plain rule. Rules then ignores the flags, so a rule with a flag needs a weight too.
  int weight = 0;
};

// The values after the pattern are optional, omit, nested and weight, in that order. Rules are
// written in table order, so moving a row changes the bytes of CodeResources.
constexpr Rule kRules[] = {
    {"^Resources/"},
    {"^Resources/.*\\.lproj/", true, false, false, 1000},
    {"^Resources/.*\\.lproj/locversion.plist$", false, true, false, 1100},
    {"^Resources/Base\\.lproj/", false, false, false, 1010},
    {"^version.plist$"},
};

constexpr Rule kRules2[] = {
    {".*\\.dSYM($|/)", false, false, false, 11},
    {"^(.*/)?\\.DS_Store$", false, true, false, 2000},
    {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
     "(Automator|Spotlight|LoginItems))/",
     false, false, true, 10},
    {"^.*"},
    {"^Info\\.plist$", false, true, false, 20},
    {"^PkgInfo$", false, true, false, 20},
    {"^Resources/", false, false, false, 20},
    {"^Resources/.*\\.lproj/", true, false, false, 1000},
    {"^Resources/.*\\.lproj/locversion.plist$", false, true, false, 1100},
    {"^Resources/Base\\.lproj/", false, false, false, 1010},
    {"^[^/]+$", false, false, true, 10},
    {"^embedded\\.provisionprofile$", false, false, false, 20},
    {"^version\\.plist$", false, false, false, 20},
};

// Taking the array by reference lets N follow each table's length, so a row can be added without
// changing a count.
template <size_t N>
void Rules(Writer& w, std::string_view name, const Rule (&rules)[N]) {
  w.Key(1, name);
  w.Line(1, "<dict>");
  for (const Rule& r : rules) {
    // The bare "^.*" row, for example, becomes its key followed by a single true element.
    if (r.weight == 0) {
      w.True(2, r.pattern);
      continue;
    }
    w.Key(2, r.pattern);
    w.Line(2, "<dict>");
    // The flags go out in alphabetical order with weight last: the .DS_Store row gives omit, then
    // weight 2000.
    if (r.nested) w.True(3, "nested");
    if (r.omit) w.True(3, "omit");
    if (r.optional) w.True(3, "optional");
    w.Key(3, "weight");
    w.Line(3, "<real>" + std::to_string(r.weight) + "</real>");
    w.Line(2, "</dict>");
  }
  w.Line(1, "</dict>");
}

// Relative to Contents, unlike the paths in BundleFiles; both must name the same icon file.
constexpr std::string_view kIconPath = "Resources/vorn.icns";

}  // namespace

std::string InfoPlist() {
  Writer w;
  w.String(1, "CFBundleIdentifier", kBundleID);
  w.String(1, "CFBundleName", "Vorn");
  w.String(1, "CFBundleDisplayName", "Vorn");
  // Must match the file name Install gives the executable in Contents/MacOS.
  w.String(1, "CFBundleExecutable", "vorn");
  // macOS adds the .icns extension itself, so this names vorn.icns in Resources.
  w.String(1, "CFBundleIconFile", "vorn");
  w.String(1, "CFBundlePackageType", "APPL");
  w.String(1, "CFBundleInfoDictionaryVersion", "6.0");
  w.String(1, "CFBundleShortVersionString", "1.0");
  w.String(1, "CFBundleVersion", "1");
  // Makes the app an agent that shows no Dock icon.
  w.True(1, "LSUIElement");
  return w.Finish();
}

// The icon is listed twice: "files" holds its SHA-1 digest directly, "files2" a dict with its
// SHA-256 digest as hash2. Both are computed from IconBytes on each call, so a new icon changes
// this file's bytes as well.
std::string CodeResources() {
  Writer w;
  w.Key(1, "files");
  w.Line(1, "<dict>");
  w.Data(2, kIconPath, Digest(IconBytes(), EVP_sha1()));
  w.Line(1, "</dict>");
  w.Key(1, "files2");
  w.Line(1, "<dict>");
  w.Key(2, kIconPath);
  w.Line(2, "<dict>");
  w.Data(3, "hash2", Digest(IconBytes(), EVP_sha256()));
  w.Line(2, "</dict>");
  w.Line(1, "</dict>");
  Rules(w, "rules", kRules);
  Rules(w, "rules2", kRules2);
  return w.Finish();
}

// Install writes the files in this order and stops at the first that fails.
std::vector<std::pair<std::string, std::string>> BundleFiles() {
  return {{"Contents/Info.plist", InfoPlist()},
          {"Contents/Resources/vorn.icns", std::string(IconBytes())},
          {"Contents/_CodeSignature/CodeResources", CodeResources()}};
}

}  // namespace vorn::macapp
