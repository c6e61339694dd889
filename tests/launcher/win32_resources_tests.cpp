// The resources of the built launchers, read back from the executables: every payload under its
// string type and name, stored under language 1028 alone and byte for byte, and the manifest
// asking for administrator rights. The manifests and version resources of the launchers and flash
// tools (and of the flash tool as the launcher writes it), as the system reads them.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <winver.h>

#include "flashtool/os/console.h"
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

// The system's reading of an executable's manifest (resource 1 of type 24), as it makes the
// process's activation context from it at start.
class ActivationContext {
 public:
  explicit ActivationContext(const fs::path& exe) {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = exe.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    context_ = CreateActCtxW(&request);
  }
  explicit ActivationContext(const wchar_t* manifestFile) {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.lpSource = manifestFile;
    context_ = CreateActCtxW(&request);
  }
  ~ActivationContext() {
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }
  bool Made() const { return context_ != INVALID_HANDLE_VALUE; }

  // The requested execution level and uiAccess.
  std::optional<ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION> RunLevel() const {
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION info{};
    if (!QueryActCtxW(0, context_, nullptr, RunlevelInformationInActivationContext, &info, sizeof info, nullptr))
      return std::nullopt;
    return info;
  }

  // A setting of the manifest's windowsSettings, by its namespace and name.
  std::optional<std::wstring> Setting(const wchar_t* nameSpace, const wchar_t* name) const {
    wchar_t value[64] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, context_, nameSpace, name, value, std::size(value), &written)) return std::nullopt;
    return std::wstring(value);
  }

  // The assembly's identity as the system encodes it (name, then its attributes).
  std::wstring Identity() const {
    alignas(8) unsigned char buffer[4096];
    DWORD index = 1;  // the executable's own assembly
    if (!QueryActCtxW(0, context_, &index, AssemblyDetailedInformationInActivationContext, buffer, sizeof buffer,
                      nullptr))
      return L"";
    const auto* info = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer);
    return info->lpAssemblyEncodedAssemblyIdentity != nullptr ? info->lpAssemblyEncodedAssemblyIdentity : L"";
  }

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
};


// What every manifest of the package declares besides its execution level: the project's version
// in its identity, support for Windows 10 and 11, and paths beyond MAX_PATH. Read as the system
// reads it where Wine reports it; the supported systems (which Wine does not report) as written.
void ExpectCompleteManifest(const char* exe, const std::string& manifest, ACTCTX_REQUESTED_RUN_LEVEL level) {
  SCOPED_TRACE(exe);
  EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos)
      << manifest;
  const ActivationContext context{fs::path(exe)};
  ASSERT_TRUE(context.Made()) << "error " << GetLastError();
  const auto runLevel = context.RunLevel();
  ASSERT_TRUE(runLevel);
  EXPECT_EQ(runLevel->RunLevel, level);
  EXPECT_EQ(runLevel->UiAccess, 0u);
  EXPECT_EQ(context.Setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"longPathAware"), L"true");
  EXPECT_NE(context.Identity().find(L"version=\"" + WidenUtf8(PD_VERSION_QUAD) + L"\""), std::wstring::npos)
      << "identity " << fs::path(context.Identity()).string();
}

// A manifest the system cannot read is refused as a whole: the checks above read what it parsed.
TEST(LauncherResources, MalformedManifestIsRefused) {
  const TempDir dir;
  Resources resources(PD_LAUNCHER_EXE);
  ASSERT_TRUE(resources.Loaded());
  std::optional<std::string> manifest = resources.Bytes(MAKEINTRESOURCEW(kManifestType), MAKEINTRESOURCEW(1), kLanguage1028);
  ASSERT_TRUE(manifest);
  dir.WriteFile("whole.manifest", *manifest);
  dir.WriteFile("cut.manifest", manifest->substr(0, manifest->find("<compatibility")));
  EXPECT_TRUE(ActivationContext((dir / "whole.manifest").c_str()).Made());
  EXPECT_FALSE(ActivationContext((dir / "cut.manifest").c_str()).Made());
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
    ExpectCompleteManifest(launcher, *manifest, ACTCTX_RUN_LEVEL_REQUIRE_ADMIN);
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
    ExpectCompleteManifest(tool, *manifest, ACTCTX_RUN_LEVEL_AS_INVOKER);
  }
}

// An executable's version resource, read as Explorer's Details tab and inventory tools read it.
class VersionInfo {
 public:
  explicit VersionInfo(const fs::path& file) {
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &unused);
    if (size == 0) return;
    data_.resize(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data_.data())) data_.clear();
  }
  bool Found() const { return !data_.empty(); }

  std::optional<VS_FIXEDFILEINFO> Fixed() const {
    void* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(data_.data(), L"\\", &value, &size) || size < sizeof(VS_FIXEDFILEINFO)) return std::nullopt;
    return *static_cast<const VS_FIXEDFILEINFO*>(value);
  }

  // A string of the first language the resource lists.
  std::optional<std::wstring> String(const wchar_t* name) const {
    struct Translation {
      WORD language, codePage;
    };
    void* value = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &value, &size) || size < sizeof(Translation))
      return std::nullopt;
    const Translation first = *static_cast<const Translation*>(value);
    wchar_t path[128];
    swprintf(path, std::size(path), L"\\StringFileInfo\\%04x%04x\\%ls", first.language, first.codePage, name);
    if (!VerQueryValueW(data_.data(), path, &value, &size) || size == 0) return std::nullopt;
    return std::wstring(static_cast<const wchar_t*>(value));
  }

 private:
  std::vector<unsigned char> data_;
};

// Every executable of the package carries the project's version and the maker's names set in
// the top CMakeLists.txt, and says which file it is. The flash tool keeps its resource when the
// launcher writes it out.
TEST(PackageVersion, EveryExecutableCarriesTheProjectsVersionAndNames) {
  struct File {
    const char* path;
    const wchar_t* internalName;
  };
  const File files[] = {
      {PD_TOOL_EXE, L"KVOZEROvu"},          {PD_TOOL_SIM_EXE, L"KVOZEROvu-sim"},
      {PD_LAUNCHER_EXE, L"pd-update"},      {PD_LAUNCHER_SIM_EXE, L"pd-update-sim"},
      {PD_WRITTEN_TOOL_EXE, L"KVOZEROvu"},
  };
  unsigned parts[4] = {};
  ASSERT_EQ(sscanf(PD_VERSION_QUAD, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4);
  for (const File& file : files) {
    SCOPED_TRACE(file.path);
    const VersionInfo info{fs::path(file.path)};
    ASSERT_TRUE(info.Found()) << "error " << GetLastError();
    const std::optional<VS_FIXEDFILEINFO> fixed = info.Fixed();
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, parts[0] << 16 | parts[1]);
    EXPECT_EQ(fixed->dwFileVersionLS, parts[2] << 16 | parts[3]);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(info.String(L"FileVersion"), WidenUtf8(PD_VERSION));
    EXPECT_EQ(info.String(L"ProductVersion"), WidenUtf8(PD_VERSION));
    EXPECT_EQ(info.String(L"CompanyName"), WidenUtf8(PD_COMPANY_NAME));
    EXPECT_EQ(info.String(L"ProductName"), WidenUtf8(PD_PRODUCT_NAME));
    EXPECT_EQ(info.String(L"LegalCopyright"), WidenUtf8(PD_LEGAL_COPYRIGHT));
    EXPECT_EQ(info.String(L"InternalName"), file.internalName);
    EXPECT_EQ(info.String(L"OriginalFilename"), std::wstring(file.internalName) + L".exe");
    const std::optional<std::wstring> description = info.String(L"FileDescription");
    ASSERT_TRUE(description);
    EXPECT_FALSE(description->empty());
  }
}

}  // namespace
}  // namespace pd::test
