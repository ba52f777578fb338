// The installer's check of the folder it is about to install into: the
// program runs elevated and Windows loads a DLL from beside the executable, so
// a folder that users without administrator rights can write to would let any
// of them run code as an administrator.
//
//   tavrin-folder-check.exe FOLDER
//
// Exit code 0: only administrators, the system and the installing account
// can change the folder; 1: others can (its owner, or a grant of a writing
// right on the folder itself); 2: its security could not be read.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The rights that let someone put a file in the folder, or take it over.
constexpr ACCESS_MASK kWriting = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                 DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The relative ids of a domain's administrators: the built-in administrator,
// Domain Admins, Enterprise Admins, Schema Admins.
bool administratorRid(DWORD rid) {
  return rid == 500 || rid == 512 || rid == 518 || rid == 519;
}

PSID tokenUser() {
  static std::string buffer;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.assign(size, '\0');
  bool ok = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

bool sameSid(PSID sid, const wchar_t* text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text, &other)) return false;
  bool same = EqualSid(sid, other);
  LocalFree(other);
  return same;
}

// Whom we trust to change the program's folder.
bool trusted(PSID sid) {
  if (PSID self = tokenUser(); self != nullptr && EqualSid(sid, self)) return true;
  for (WELL_KNOWN_SID_TYPE kind : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    if (IsWellKnownSid(sid, kind)) return true;
  }
  // TrustedInstaller, which owns the system's own folders.
  if (sameSid(sid, L"S-1-5-80-956008885-3418522649-1831038044-1850739763-2313271810")) return true;
  // An administrator account or group of a domain (or of this machine).
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (count >= 2 && std::memcmp(authority, &nt, sizeof nt) == 0 &&
      *GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE) {
    return administratorRid(*GetSidSubAuthority(sid, count - 1));
  }
  return false;
}

int check(const wchar_t* folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return 2;
  }
  std::unique_ptr<void, decltype(&LocalFree)> free(descriptor, LocalFree);
  // No list at all grants everyone everything.
  if (dacl == nullptr) return 1;
  // An owner may always rewrite the list.
  if (owner != nullptr && !trusted(owner)) return 1;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return 2;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Only for what is created inside: the folder itself is not concerned.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriting) == 0) continue;
    if (!trusted(const_cast<DWORD*>(&allowed->SidStart))) return 1;
  }
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 2) return 2;
  const int verdict = check(args[1]);
  LocalFree(args);
  return verdict;
}
