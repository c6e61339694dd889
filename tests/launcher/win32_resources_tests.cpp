// The resources of the built launchers, read back from the executables: every payload under its
// string type and name, stored under language 1028 alone and byte for byte, and the manifest
// asking for administrator rights.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

namespace fs = std::filesystem;

constexpr WORD kLanguage1028 = 1028;  // Chinese (Traditional, Taiwan)
constexpr WORD kManifestType = 24;

// An executable loaded as data: its resources can be read, none of its code runs.
class Resources {
 public:
  explicit Resources(const fs::path& exe)
      : module_(LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool Loaded() const { return module_ != nullptr; }

  std::vector<WORD> Languages(const wchar_t* type, const wchar_t* name) const {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(
        module_, type, name,
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    return languages;
  }

  std::optional<std::string> Bytes(const wchar_t* type, const wchar_t* name, WORD language) const {
    HRSRC found = FindResourceExW(module_, type, name, language);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(module_, found);
    const char* data = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (data == nullptr) return std::nullopt;
    return std::string(data, SizeofResource(module_, found));
  }

 private:
  HMODULE module_;
};

struct Row {
  const wchar_t* type;
  const wchar_t* name;
  const char* file;
};

void ExpectPayloads(const char* launcher, const char* tool) {
  SCOPED_TRACE(launcher);
  Resources resources(launcher);
  ASSERT_TRUE(resources.Loaded());
  // Types and names as the launcher asks for them; the lookup ignores case.
  const Row rows[] = {
      {L"INIfile1", L"inifile", PD_PAYLOAD_DUMMYBYTE_INI},
      {L"INIfile2", L"inifile", PD_PAYLOAD_PDCHECK_INI},
      {L"BINARYfile1", L"BINARYfile", PD_CARRIED_IMAGE},
      {L"EXEfile1", L"EXEfile", tool},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(resources.Languages(row.type, row.name), std::vector<WORD>{kLanguage1028});
    const std::optional<std::string> bytes = resources.Bytes(row.type, row.name, kLanguage1028);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == ReadWhole(row.file)) << "size " << bytes->size();
  }
  // The settings files as the flash tool is to find them.
  EXPECT_EQ(resources.Bytes(L"INIfile1", L"inifile", kLanguage1028), "1");
  EXPECT_EQ(resources.Bytes(L"INIfile2", L"inifile", kLanguage1028), "0\r\n0\r\n0");
}

TEST(LauncherResources, EachLauncherCarriesItsPayloadsInLanguage1028) {
  ExpectPayloads(PD_LAUNCHER_SIM_EXE, PD_TOOL_SIM_EXE);
  ExpectPayloads(PD_LAUNCHER_EXE, PD_TOOL_EXE);
}

TEST(LauncherResources, ManifestRequiresAdministratorRights) {
  for (const char* launcher : {PD_LAUNCHER_EXE, PD_LAUNCHER_SIM_EXE}) {
    SCOPED_TRACE(launcher);
    Resources resources(launcher);
    ASSERT_TRUE(resources.Loaded());
    EXPECT_EQ(resources.Languages(MAKEINTRESOURCEW(kManifestType), MAKEINTRESOURCEW(1)), std::vector<WORD>{kLanguage1028});
    const std::optional<std::string> manifest = resources.Bytes(MAKEINTRESOURCEW(kManifestType), MAKEINTRESOURCEW(1), kLanguage1028);
    ASSERT_TRUE(manifest);
    EXPECT_NE(manifest->find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
              std::string::npos)
        << *manifest;
  }
}

// The flash tool asks for nothing more: started by the launcher it has the launcher's rights.
TEST(LauncherResources, FlashToolRunsWithTheRightsOfItsInvoker) {
  for (const char* tool : {PD_TOOL_EXE, PD_TOOL_SIM_EXE}) {
    SCOPED_TRACE(tool);
    Resources resources(tool);
    ASSERT_TRUE(resources.Loaded());
    const std::vector<WORD> languages = resources.Languages(MAKEINTRESOURCEW(kManifestType), MAKEINTRESOURCEW(1));
    ASSERT_EQ(languages.size(), 1u);
    const std::optional<std::string> manifest =
        resources.Bytes(MAKEINTRESOURCEW(kManifestType), MAKEINTRESOURCEW(1), languages[0]);
    ASSERT_TRUE(manifest);
    EXPECT_NE(manifest->find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos)
        << *manifest;
  }
}

}  // namespace
}  // namespace pd::test
