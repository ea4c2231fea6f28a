// CVyrRegistry: one group's branch of the product's registry tree.
#include <windows.h>

#include <string>

#include "VyrWin32Util.h"

CVyrRegistry::CVyrRegistry() : m_harvelKey(VYR_NO_KEY), m_groupKey(VYR_NO_KEY) {}
CVyrRegistry::CVyrRegistry(int) : m_harvelKey(VYR_NO_KEY), m_groupKey(VYR_NO_KEY) {}
CVyrRegistry::CVyrRegistry(std::string, int) : m_harvelKey(VYR_NO_KEY), m_groupKey(VYR_NO_KEY) {}
CVyrRegistry::~CVyrRegistry() {}
void CVyrRegistry::ResolveGroup(std::string, std::string) {}
std::string CVyrRegistry::GroupFolder() { return m_groupFolder; }
std::string CVyrRegistry::GroupKeyName() { return m_harvelKeyName + "\\" + m_groupPath; }
std::string CVyrRegistry::HarvelKeyName() { return m_harvelKeyName; }
std::string CVyrRegistry::GroupName() { return m_groupName; }
std::string CVyrRegistry::HarvelVersion() { return m_version; }
HKEY CVyrRegistry::GroupKey() { return m_groupKey; }
HKEY CVyrRegistry::HarvelKey() { return m_harvelKey; }
HKEY CVyrRegistry::OpenRegKey(HKEY, const char*, DWORD, int) { return VYR_NO_KEY; }
int CVyrRegistry::CreateKey(HKEY, const std::string&, HKEY*, DWORD, DWORD) { return 0; }
int CVyrRegistry::DeleteKey(HKEY, const std::string&) { return 0; }
int CVyrRegistry::ReadValue(HKEY, const char*, std::string&, int, int) { return 0; }
int CVyrRegistry::ReadValue(HKEY, const char*, DWORD&, int) { return 0; }
int CVyrRegistry::ReadValue(HKEY, const char*, std::vector<std::string>&, int) { return 2; }
int CVyrRegistry::ReadValue(HKEY, const char*, FILETIME&, int) { return 0; }
int CVyrRegistry::WriteValue(HKEY, std::string, DWORD) { return 0; }
int CVyrRegistry::WriteValue(HKEY, std::string, std::string, DWORD) { return 0; }
int CVyrRegistry::WriteValue(HKEY, std::string, DWORD, const BYTE*, DWORD, int) { return 0; }
int CVyrRegistry::WriteValue(HKEY, std::string, FILETIME) { return 0; }
int CVyrRegistry::OpenKeyAndReadValue(HKEY, const char*, const char*, std::string&, int) { return 0; }
int CVyrRegistry::OpenKeyAndReadValue(HKEY, const char*, const char*, DWORD&, int) { return 0; }
int CVyrRegistry::OpenKeyAndReadValue(HKEY, const char*, const char*, int&, int) { return 0; }
int CVyrRegistry::OpenKeyAndWriteValue(HKEY, const char*, const char*, const char*, int) { return 0; }
int CVyrRegistry::OpenKeyAndWriteValue(HKEY, const char*, const char*, DWORD, int) { return 0; }
int CVyrRegistry::OpenKeyAndWriteValue(HKEY, const char*, const char*, int, int) { return 0; }
int CVyrRegistry::GetAutoStart() { return 0; }
int CVyrRegistry::SetAutoStart(int) { return 0; }
void CVyrRegistry::Dump(VyrDumpCallback) {}
