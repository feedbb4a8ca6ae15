// Where the helper finds its engine and the data files it gives it, on a made-up file system:
// only the files in `trusted` (root's, writable by nobody else) count.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "helper/engine_lookup.hpp"

namespace tavrisol::helper {
namespace {

namespace fs = std::filesystem;

const fs::path kPackage = "/usr/lib/tavrisol/resources";

TEST(HelperEngineLookup, PackageFirstThenLocalThenDistribution) {
  struct Case {
    const char* name;
    // The files that count in this case; the check handed to the lookup accepts exactly these.
    std::set<fs::path> trusted;
    // Empty when nobody chose an engine, which leaves the search to the usual places.
    fs::path chosen;
    fs::path program;
    fs::path data_dir;
  };
  // Program and data folder are found separately, so one can come from the package and the other
  // from elsewhere, or be empty. A folder holding only one of the two data files is passed over:
  // in the fifth case the package has just geoip.dat, so /usr/local/share/xray is taken. In the
  // last case the chosen engine is used although it is not in the set, while the data files still
  // have to be.
  const std::vector<Case> cases = {
      {"the package alone",
       {kPackage / "xray", kPackage / "geoip.dat", kPackage / "geosite.dat"},
       "",
       kPackage / "xray",
       kPackage},
      {"the package's engine before the others",
       {kPackage / "xray", "/usr/local/bin/xray", "/usr/bin/xray"},
       "",
       kPackage / "xray",
       ""},
      {"the install script's before the distribution's",
       {"/usr/local/bin/xray", "/usr/bin/xray"},
       "",
       "/usr/local/bin/xray",
       ""},
      {"the distribution's",
       {"/usr/bin/xray", "/usr/share/xray/geoip.dat", "/usr/share/xray/geosite.dat"},
       "",
       "/usr/bin/xray",
       "/usr/share/xray"},
      {"data from the first folder that holds both files",
       {"/usr/bin/xray", kPackage / "geoip.dat", "/usr/local/share/xray/geoip.dat",
        "/usr/local/share/xray/geosite.dat", "/usr/share/xray/geoip.dat",
        "/usr/share/xray/geosite.dat"},
       "",
       "/usr/bin/xray",
       "/usr/local/share/xray"},
      {"no engine that counts",
       {kPackage / "geoip.dat", kPackage / "geosite.dat"},
       "",
       "",
       kPackage},
      {"the engine chosen by whoever started the helper",
       {kPackage / "xray", "/usr/share/xray/geoip.dat", "/usr/share/xray/geosite.dat"},
       "/opt/engine/xray",
       "/opt/engine/xray",
       "/usr/share/xray"},
  };
  for (const auto& c : cases) {
    const auto found = find_helper_engine(
        kPackage, c.chosen, [&](const fs::path& path) { return c.trusted.count(path) > 0; });
    EXPECT_EQ(found.program, c.program) << c.name;
    EXPECT_EQ(found.data_dir, c.data_dir) << c.name;
    // The list names every candidate, even those after the one that was found; a chosen engine
    // replaces the whole list.
    const std::vector<fs::path> searched =
        c.chosen.empty()
            ? std::vector<fs::path>{kPackage / "xray", "/usr/local/bin/xray", "/usr/bin/xray"}
            : std::vector<fs::path>{c.chosen};
    EXPECT_EQ(found.searched, searched) << c.name;
  }
  // The paths are quoted and separated by commas, with "or" before the last.
  EXPECT_EQ(helper_engine_missing_text({kPackage / "xray", "/usr/local/bin/xray", "/usr/bin/xray"}),
            "XRay not found at \"/usr/lib/tavrisol/resources/xray\", \"/usr/local/bin/xray\" or "
            "\"/usr/bin/xray\" (the helper starts only an engine owned by root and writable by "
            "nobody else)");
}

TEST(HelperEngineLookup, PackageFolderFromTheHelpersPlace) {
  // The prefix in front of libexec is kept and libexec becomes lib, so an installation under
  // /opt/t finds its own resources and not those under /usr.
  EXPECT_EQ(package_resources_dir("/usr/libexec/tavrisol/tavrisol-helper"), kPackage);
  EXPECT_EQ(package_resources_dir("/opt/t/libexec/tavrisol/tavrisol-helper"),
            "/opt/t/lib/tavrisol/resources");
  // Without its own place (its program unreadable) nothing relative is looked at, even a
  // file named like the engine in the working folder.
  const auto found = find_helper_engine("", "", [](const fs::path& path) {
    // Accepts any relative path, so an empty result shows that none was offered or taken.
    return path == "xray" || path == "resources/xray" || path.is_relative();
  });
  EXPECT_EQ(found.program, fs::path());
  EXPECT_EQ(found.data_dir, fs::path());
  // The package's candidate is dropped from the list altogether, which leaves the two absolute
  // paths.
  EXPECT_EQ(found.searched, (std::vector<fs::path>{"/usr/local/bin/xray", "/usr/bin/xray"}));
}

}  // namespace
}  // namespace tavrisol::helper
