// The executable's resources, read back from inside a program that carries
// them, and what Windows makes of them when it starts that program.
#undef _WIN32_WINNT
// Has to stand before the first include that brings in windows.h, since the headers read it to
// choose what they declare.
#define _WIN32_WINNT 0x0A00  // the DPI awareness calls of Windows 10
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Takes a count of UTF-16 units, so the text needs no terminating zero and none is added to the
// result. The first conversion only measures, the second fills the buffer. A length of 0 gives an
// empty string.
std::string Utf8(const wchar_t* text, std::size_t length) {
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// Reads the version resource of the running test program itself. VerQueryValueW hands out pointers
// into this buffer, so the caller must keep the vector alive while using them.
std::vector<char> VersionRecord() {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_GT(len, 0u);
  DWORD size = GetFileVersionInfoSizeW(self, nullptr);
  std::vector<char> record(size);
  // An EXPECT because gtest's ASSERT macros return without a value and do not fit this function.
  // On failure the caller can get an empty vector, which it checks for itself. Testing the size
  // first avoids a read into an empty buffer.
  EXPECT_TRUE(size > 0 && GetFileVersionInfoW(self, 0, size, record.data()))
      << "no version record, error " << GetLastError();
  return record;
}

TEST(WindowsResources, VersionRecordInTheLanguageNeutralStringTable) {
  std::vector<char> record = VersionRecord();
  ASSERT_FALSE(record.empty());
  struct Case {
    const wchar_t* name;
    std::string want;
  };
  const Case cases[] = {
      {L"ProductName", "tavrin-desktop"},
      {L"ProductVersion", TAVRIN_VERSION},
      {L"FileDescription", "tavrin desktop client"},
      {L"Comments", "Tavrin Desktop Client"},
      {L"CompanyName", "tavrin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.name, wcslen(c.name)));
    // The table's name is the language and the code page in hexadecimal, 0000 and 04b0: the same
    // pair that the Translation value must list below.
    std::wstring key = std::wstring(LR"(\StringFileInfo\000004b0\)") + c.name;
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        VerQueryValueW(record.data(), key.c_str(), reinterpret_cast<void**>(&value), &length));
    // The length counts the terminating zero.
    ASSERT_GT(length, 0u);
    // For "tavrin" the length is 7, and 6 characters are compared.
    EXPECT_EQ(Utf8(value, length - 1), c.want);
  }

  WORD* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(record.data(), LR"(\VarFileInfo\Translation)",
                             reinterpret_cast<void**>(&translation), &length));
  // For this value the length is in bytes. Four bytes are one pair of language and code page, so a
  // second translation would fail here.
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(translation[0], 0x0000);  // language neutral
  EXPECT_EQ(translation[1], 0x04b0);  // Unicode

  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each DWORD packs two parts, the high word first: 0x00010002 and 0x00030004 read as 1.2.3.4.
  const std::string version = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
                              std::to_string(LOWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(version, TAVRIN_MANIFEST_VERSION);
}

// Queries the process's default activation context (no handle): what Windows
// made of the manifest when it started the program. The size of the answer,
// 0 when the query failed.
SIZE_T QueryContext(ULONG what, void* info, SIZE_T size, DWORD index = 0) {
  SIZE_T written = 0;
  // Index 0 is passed as a null pointer, the form for questions about the whole context; an
  // assembly's details need a real index.
  bool ok = QueryActCtxW(0, nullptr, index != 0 ? &index : nullptr, what, info, size, &written);
  return ok ? written : 0;
}

TEST(WindowsResources, ManifestAsWindowsReadsIt) {
  // The assembly identity.
  alignas(8) char buf[4096];
  // The strings this structure points to are written into the same buffer behind it, hence a
  // buffer far larger than the structure.
  auto* assembly = reinterpret_cast<ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buf);
  // Assemblies are counted from 1, and the first is the program's own manifest.
  ASSERT_GT(QueryContext(AssemblyDetailedInformationInActivationContext, assembly, sizeof buf, 1),
            0u)
      << GetLastError();
  const std::string identity = Utf8(assembly->lpAssemblyEncodedAssemblyIdentity,
                                    assembly->ulEncodedAssemblyIdentityLength / sizeof(wchar_t));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // comma makes sure the name ends there.
  EXPECT_EQ(identity.rfind("com.tavrin.client,", 0), 0u) << identity;
  EXPECT_NE(identity.find("version=\"" TAVRIN_MANIFEST_VERSION "\""), std::string::npos)
      << identity;
  EXPECT_NE(identity.find(R"(processorArchitecture="*")"), std::string::npos) << identity;

  // Elevation: the highest the user has, no UI access.
  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION runLevel{};
  ASSERT_GT(QueryContext(RunlevelInformationInActivationContext, &runLevel, sizeof runLevel), 0u)
      << GetLastError();
  EXPECT_EQ(runLevel.RunLevel, ACTCTX_RUN_LEVEL_HIGHEST_AVAILABLE);
  EXPECT_EQ(runLevel.UiAccess, 0u);

  // The four versions of Windows declared compatible. Windows 10 added a
  // field to each element that these headers lack: the size says which form
  // the system wrote.
  const SIZE_T needed = QueryContext(CompatibilityInformationInActivationContext, buf, sizeof buf);
  ASSERT_GT(needed, 0u) << GetLastError();
  DWORD count = 0;
  std::memcpy(&count, buf, sizeof count);
  ASSERT_GT(count, 0u);
  // The older form is a 4-byte count and 20 bytes per element, a GUID and a type. The newer one
  // has 8 and 32, padding included. Four elements take 84 or 136 bytes, and no count above 0 gives
  // both forms the same size.
  const bool windows10Form = needed == 8 + 32 * std::size_t{count};
  ASSERT_TRUE(windows10Form || needed == 4 + 20 * std::size_t{count}) << needed;
  const std::size_t header = windows10Form ? 8 : 4;
  const std::size_t stride = windows10Form ? 32 : 20;
  std::set<std::string> os;
  for (DWORD i = 0; i < count; ++i) {
    GUID g;
    DWORD type;
    // GUID and type sit at the same offsets in both forms; only the header and the stride differ.
    std::memcpy(&g, buf + header + i * stride, sizeof g);
    std::memcpy(&type, buf + header + i * stride + sizeof g, sizeof type);
    // The list can hold elements of other kinds, which count towards the size but name no version
    // of Windows.
    if (type != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
    char text[40];
    // Braces, digits and hyphens make 38 characters, 39 with the terminating zero. The letters are
    // upper case to match the expected set.
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    os.insert(text);
  }
  // Comparing whole sets ignores the manifest's order but fails on an extra identifier as well as
  // on a missing one.
  EXPECT_EQ(os, (std::set<std::string>{
                    "{35138B9A-5D96-4FBD-8E2D-A2440225F93A}",  // Windows 7
                    "{4A2F28E3-53B9-4441-BA9C-D69D4A4A6E38}",  // Windows 8
                    "{1F676C76-80E1-4239-95BB-83D0F6D0DA78}",  // Windows 8.1
                    "{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}",  // Windows 10 and 11
                }));
}

// Both versions of per-monitor awareness come out as the same value here, so the test does not
// tell them apart.
TEST(WindowsResources, PerMonitorDpiAwareness) {
  // The older flag alone would make it system-aware.
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(WindowsResources, CommonControlsSix) {
  // The dependency sends comctl32.dll to the side-by-side copy of version 6.
  HMODULE comctl = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(comctl, path, MAX_PATH);
  std::string loaded = Utf8(path, n);
  // Lower case, as the spelling of the path may vary. The cast matters because tolower is
  // undefined for negative values, which UTF-8 bytes can be as plain char.
  for (char& c : loaded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(loaded.find(R"(\winsxs\)"), std::string::npos) << loaded;
  // The end of the pattern fixes the major version at 6 and leaves the build open.
  EXPECT_NE(loaded.find("microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos)
      << loaded;
}

#pragma pack(push, 2)
// Mirrors an entry as stored in the resource, 14 bytes long. Without the packing it would be
// padded to 16, and each entry after the first would be read from the wrong place.
struct IconDirEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
struct IconDir {
  WORD reserved, type, count;
  // Stands for the first of `count` entries that follow one another in the resource.
  IconDirEntry entries[1];
};
#pragma pack(pop)

TEST(WindowsResources, IconGroupThreeHoldsSixPngSizes) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC group = FindResourceW(self, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  // Nothing to release: the data is part of the loaded module and stays readable as long as that
  // does.
  auto* dir = static_cast<const IconDir*>(LockResource(LoadResource(self, group)));
  ASSERT_NE(dir, nullptr);
  ASSERT_EQ(dir->type, 1);
  ASSERT_EQ(dir->count, 6);
  std::set<int> sizes;
  for (int i = 0; i < dir->count; ++i) {
    const IconDirEntry& e = dir->entries[i];
    // The width is a single byte, so 256 does not fit and is stored as 0.
    const int size = e.width == 0 ? 256 : e.width;
    SCOPED_TRACE(size);
    sizes.insert(size);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bitCount, 32);
    // The group holds only descriptions; the id leads to the image, a resource of its own.
    HRSRC image = FindResourceW(self, MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_NE(image, nullptr);
    // Makes sure there are 8 bytes to compare with the PNG signature.
    ASSERT_GE(SizeofResource(self, image), 8u);
    EXPECT_EQ(std::memcmp(LockResource(LoadResource(self, image)), "\x89PNG\r\n\x1a\n", 8), 0);

    // And the system draws it at that size.
    HICON icon = static_cast<HICON>(
        LoadImageW(self, MAKEINTRESOURCEW(3), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, size);
    // GetIconInfo makes new bitmaps that belong to the caller, and the icon was loaded without
    // LR_SHARED, so all three are released here.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  // With the count fixed at six above, six different sizes also mean that none occurs twice.
  EXPECT_EQ(sizes, (std::set<int>{256, 128, 64, 48, 32, 16}));
}

}  // namespace
