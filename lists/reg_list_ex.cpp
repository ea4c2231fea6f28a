// reg_list_ex.cpp: CVyrRegListEx, the subkeys of one key of a version's branch in order.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VyrWin32Functions.h"
#include "VyrWin32Util.h"
#include "registry/key_walk.h"
#include "registry/owned_key.h"
#include "registry/product_tree.h"
#include "registry/text_helpers.h"

namespace {

const char kEmpty[] = "";

// Subkey names of the listed keys are at most 63 characters.
const DWORD kNameBuffer = 64;

}  // namespace

CVyrRegListEx::CVyrRegListEx() : m_listKey(VYR_NO_KEY), m_rootKey(HKEY_LOCAL_MACHINE) {
  InitListKey(std::string(), std::string());
}

CVyrRegListEx::CVyrRegListEx(const std::string& listKeyName, const std::string& version,
                             const std::string& /*third*/)
    : m_listKey(VYR_NO_KEY), m_rootKey(HKEY_LOCAL_MACHINE) {
  InitListKey(listKeyName, version);
}

CVyrRegListEx::CVyrRegListEx(HKEY /*key*/, const std::string& path)
    : m_listKeyName(path),
      m_listKeyPath(path),
      m_listKey(VYR_NO_KEY),
      m_rootKey(HKEY_LOCAL_MACHINE) {}

// The root key is always HKEY_LOCAL_MACHINE, a predefined key that is never closed.
CVyrRegListEx::~CVyrRegListEx() { vyr_reg::CloseField(m_listKey); }

void CVyrRegListEx::InitListKey(const std::string& listKeyName, const std::string& version) {
  // The list never uses a group; the group from the environment shows only in Dump.
  ResolveGroup("", version);
  m_listKeyName = listKeyName;
  vyr_reg::CloseField(m_listKey);
  m_rootKey = HKEY_LOCAL_MACHINE;
  m_listKeyPath = ListKeyPath();
  m_names.clear();
  m_orderNums.clear();
  m_orderPositions.clear();
}

std::string CVyrRegListEx::ListKeyPath() {
  return vyr_tree::SubkeyPath(vyr_tree::SubkeyPath(HarvelKeyName(), HarvelVersion()),
                              m_listKeyName);
}

std::string CVyrRegListEx::OrderValueName() { return std::string(); }

LONG CVyrRegListEx::DefaultOrderNum(const char* /*name*/) { return -1; }

void CVyrRegListEx::AssignOrderPositions() {
  // Entries are numbered by ascending order number, equal numbers in list order; only the
  // numbers that occur are visited. Entries below -1 keep the position they have.
  std::map<LONG, std::vector<size_t>> byNumber;
  for (size_t i = 0; i < m_orderNums.size(); ++i) {
    if (m_orderNums[i] >= -1) byNumber[m_orderNums[i]].push_back(i);
  }
  BYTE counter = 0;
  for (const auto& group : byNumber) {
    for (size_t i : group.second) {
      counter = static_cast<BYTE>(counter + 1);
      m_orderPositions[i] = counter;
    }
  }
}

int CVyrRegListEx::OpenListKey() {
  // What an earlier call read goes, and the key is opened afresh in place of an earlier one.
  m_names.clear();
  m_orderNums.clear();
  m_orderPositions.clear();
  vyr_reg::CloseField(m_listKey);
  m_listKey = OpenRegKey(m_rootKey, m_listKeyPath.c_str(), KEY_READ, 1);
  return m_listKey != VYR_NO_KEY ? 1 : 0;
}

int CVyrRegListEx::GetList() {
  if (!OpenListKey()) return 0;

  // Each subkey is an entry, with its order number when the kind orders its entries. A failed
  // walk keeps what it read.
  const bool readsOrder = !OrderValueName().empty();
  vyr_reg::WalkSubkeys(m_listKey, kNameBuffer, [&](const char* name) {
    LONG orderNum = -1;
    if (readsOrder) {
      vyr_reg::Key entry;
      if (vyr_reg::OpenKey(m_listKey, name, KEY_QUERY_VALUE, &entry) == ERROR_SUCCESS) {
        // Every kind that orders its entries keeps the order in "ShutdownOrder"; an entry
        // without one takes the kind's default.
        DWORD stored = 0;
        if (ReadValue(entry.get(), vyr_tree::kShutdownOrderValue, stored, 0) == 1) {
          orderNum = static_cast<LONG>(stored);
        } else {
          orderNum = DefaultOrderNum(name);
        }
      }
    }
    m_names.emplace_back(name);
    m_orderNums.push_back(orderNum);
    m_orderPositions.push_back(0);
    return true;
  });

  // The positions follow the order numbers.
  AssignOrderPositions();
  return 1;
}

int CVyrRegListEx::IsInList(const std::string& name) {
  if (name.empty()) return 0;
  for (const std::string& entry : m_names) {
    if (vyr_text::EqualNoCase(entry, name)) return 1;
  }
  return 0;
}

int CVyrRegListEx::DelEntriesFromReg() {
  if (m_listKey == VYR_NO_KEY) return 0;
  for (const std::string& name : m_names) {
    if (name.empty()) continue;
    if (RegDeleteKeyA(m_listKey, name.c_str()) != ERROR_SUCCESS) return 0;
  }
  return 1;
}

DWORD CVyrRegListEx::GetItemCount() const { return static_cast<DWORD>(m_names.size()); }

const char* CVyrRegListEx::GetItem(int i) const {
  if (i <= 0 || static_cast<size_t>(i) > m_names.size()) return kEmpty;
  return m_names[static_cast<size_t>(i) - 1].c_str();
}

const char* CVyrRegListEx::GetItemByOrder(int n) const {
  for (size_t i = 0; i < m_orderPositions.size(); ++i) {
    if (static_cast<int>(m_orderPositions[i]) == n) return m_names[i].c_str();
  }
  return kEmpty;
}

LONG CVyrRegListEx::GetItemNumByOrder(int n) const {
  for (size_t i = 0; i < m_orderPositions.size(); ++i) {
    if (static_cast<int>(m_orderPositions[i]) == n) return m_orderNums[i];
  }
  return -1;
}

LONG CVyrRegListEx::GetMaxOrderNum() const {
  LONG highest = -1;
  for (LONG number : m_orderNums) highest = std::max(highest, number);
  return highest;
}

void CVyrRegListEx::RemoveEntry(size_t i) {
  m_names.erase(m_names.begin() + static_cast<std::ptrdiff_t>(i));
  m_orderNums.erase(m_orderNums.begin() + static_cast<std::ptrdiff_t>(i));
  m_orderPositions.erase(m_orderPositions.begin() + static_cast<std::ptrdiff_t>(i));
}

int CVyrRegListEx::FilterInvalidSubSystem() {
  bool removed = false;
  size_t i = 0;
  while (i < m_names.size()) {
    bool valid = !m_names[i].empty();
    if (valid) {
      // Checked against the subsystems of the list's own version: those are the ones it
      // listed, and a version's shutdown runs its own subsystems' commands.
      CVyrSubSystem subsystem(std::string(), HarvelVersion());
      if (subsystem.UseSubSystemName(m_names[i], 0) == 0) {
        valid = false;
      } else {
        subsystem.ReadReg();
        valid = subsystem.IsSubSystemValid() != 0;
      }
    }
    if (valid) {
      ++i;
    } else {
      RemoveEntry(i);
      removed = true;
    }
  }
  if (removed) AssignOrderPositions();
  return 1;
}

void CVyrRegListEx::Dump(VyrDumpCallback callback) {
  CVyrRegistry::Dump(callback);
  vyr_text::Emit(callback,
                 vyr_text::Line("\nPath to the registry list = %s", m_listKeyPath.c_str()));
  vyr_text::Emit(callback,
                 vyr_text::Line("\nNumber of SubKeys read = %d", static_cast<int>(m_names.size())));
  for (size_t i = 0; i < m_names.size(); ++i) {
    vyr_text::Emit(callback,
                   vyr_text::Line("%3d) %-20s  (Order #=%d, Order=%d)", static_cast<int>(i + 1),
                                  m_names[i].c_str(), static_cast<int>(m_orderNums[i]),
                                  static_cast<int>(m_orderPositions[i])));
  }
  vyr_text::Emit(callback, std::string());
  for (size_t n = 1; n <= m_names.size(); ++n) {
    vyr_text::Emit(callback,
                   vyr_text::Line("%3d) %-20s  (Order #=%d)", static_cast<int>(n),
                                  GetItemByOrder(static_cast<int>(n)),
                                  static_cast<int>(GetItemNumByOrder(static_cast<int>(n)))));
  }
}
